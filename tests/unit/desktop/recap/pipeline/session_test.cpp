// The capture session's commands, recording folder and file, without real audio: every
// failure before the pipeline runs, in the order the start takes its steps.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "recap/pipeline/session.h"
#include "recap/pipeline/wav_writer.h"
#include "core/product.h"
#include "support/test_env.h"
#include "unit/desktop/recap/pipeline/recording_app.h"

namespace norvu::recap {
namespace {

const char* kIdle = R"({"recording":false,"paused":false,"meeting_id":null,"duration_ms":0,"file_path":null})";

class RecapSession : public ::testing::Test {
 protected:
  std::filesystem::path recordings() const { return dir_.path() / "com.norvu.phone" / "recordings"; }
  Result<RecordingStatus> start(std::string id) {
    StartCaptureArgs args;
    args.meeting_id = std::move(id);
    return start_meeting_capture(app_, std::move(args), core::kDefaultBackendPort, std::string(64, 'a'));
  }

  test::TempDir dir_{"norvu-session"};
  test::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  // No sound server answers here, whichever microphone capture is built in.
  test::ScopedEnv pulse_server_{"PULSE_SERVER", (dir_.path() / "no-such-socket").c_str()};
  std::shared_ptr<test::RecordingApp> app_ = std::make_shared<test::RecordingApp>();
};

TEST_F(RecapSession, IdleStatusAndStopWithoutASession) {
  EXPECT_EQ(boost::json::serialize(to_json(capture_status())), kIdle);
  auto stopped = stop_meeting_capture();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "no recording in progress");
}

TEST_F(RecapSession, StatusRecordKeepsItsKeysInOrder) {
  EXPECT_EQ(boost::json::serialize(to_json(RecordingStatus{true, false, "m1", 1234, "/x/m1.wav"})),
            R"({"recording":true,"paused":false,"meeting_id":"m1","duration_ms":1234,"file_path":"/x/m1.wav"})");
}

TEST_F(RecapSession, MeetingIdsThatAreNotOneFileNameAreRefusedBeforeAnythingIsCreated) {
  for (const std::string& id : std::vector<std::string>{"../evil", "a\\b", "C:x", "a/b", "", std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    auto r = start(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("invalid meeting id: ", 0), 0u) << r.error();
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "com.norvu.phone"));
  }
  EXPECT_TRUE(check_meeting_id("call-42 \xC3\xA9.x"));
  EXPECT_EQ(boost::json::serialize(to_json(capture_status())), kIdle);
}

TEST_F(RecapSession, RecordingsFolderComesFromAppdataElseTheDataFolder) {
  EXPECT_EQ(recordings_folder().value(), recordings());
  test::ScopedEnv no_appdata("APPDATA", nullptr);
  {
    test::ScopedEnv xdg("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(recordings_folder().value(), std::filesystem::path("/data/home/com.norvu.phone/recordings"));
  }
  test::ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
  {
    test::ScopedEnv home("HOME", "/home/agent");
    EXPECT_EQ(recordings_folder().value(),
              std::filesystem::path("/home/agent/.local/share/com.norvu.phone/recordings"));
  }
  test::ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(recordings_folder().error(), "APPDATA: environment variable not found");
  test::ScopedEnv bad_appdata("APPDATA", "/tmp/\xff\x41\"");
  EXPECT_EQ(recordings_folder().error(),
            "APPDATA: environment variable was not valid unicode: \"/tmp/\\xFFA\\\"\"");
  EXPECT_EQ(start("m").error(), "APPDATA: environment variable was not valid unicode: \"/tmp/\\xFFA\\\"\"");
}

TEST_F(RecapSession, FolderAndFileFailuresNameTheirStep) {
  test::write_file(dir_.path() / "com.norvu.phone", "a file where the folder should be");
  auto r = start("m1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("mkdir recordings: ", 0), 0u) << r.error();

  std::filesystem::remove(dir_.path() / "com.norvu.phone");
  std::filesystem::create_directories(recordings() / "m2.wav");  // a folder with the file's name
  r = start("m2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("wav create: ", 0), 0u) << r.error();
}

TEST_F(RecapSession, MicrophoneThatCannotStartLeavesAnEmptyValidRecording) {
  test::write_file(recordings().parent_path().parent_path() / "keep", "");
  std::filesystem::create_directories(recordings());
  test::write_file(recordings() / "m3.wav", std::string(1000, 'x'));  // overwritten
  auto r = start("m3");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  const auto bytes = test::read_bytes(recordings() / "m3.wav");
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(bytes, wav_header(0));
  EXPECT_EQ(test::le32(bytes, 4), 36u);
  EXPECT_EQ(test::le32(bytes, 40), 0u);
  EXPECT_EQ(boost::json::serialize(to_json(capture_status())), kIdle);
}

// A call's audio is the user's alone: the folder made by the start (and the parents it lacks)
// is 0700 and the recording 0600, also where an earlier version left them open.
TEST_F(RecapSession, TheRecordingsAreTheUsersAlone) {
  namespace fs = std::filesystem;
  const auto mode = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; };
  const mode_t old_mask = ::umask(022);
  EXPECT_FALSE(start("m4"));
  EXPECT_EQ(mode(recordings().parent_path()), fs::perms::owner_all);
  EXPECT_EQ(mode(recordings()), fs::perms::owner_all);
  EXPECT_EQ(mode(recordings() / "m4.wav"), fs::perms::owner_read | fs::perms::owner_write);

  fs::permissions(recordings(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  test::write_file(recordings() / "m5.wav", "");
  fs::permissions(recordings() / "m5.wav", fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read | fs::perms::others_read);
  EXPECT_FALSE(start("m5"));
  ::umask(old_mask);
  EXPECT_EQ(mode(recordings()), fs::perms::owner_all);
  EXPECT_EQ(mode(recordings() / "m5.wav"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(test::read_bytes(recordings() / "m5.wav").size(), 44u);

  // A link at the recording's name is not written through.
  test::TempDir elsewhere;
  fs::create_symlink(elsewhere / "target.wav", recordings() / "m6.wav");
  auto r = start("m6");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("wav create: ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(elsewhere / "target.wav"));
}

TEST(RecapSessionFlags, EchoCancellerRunsUnlessTurnedOffOrHeadset) {
  struct Case {
    std::optional<bool> aec, headset;
    bool active;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, true}, {true, std::nullopt, true},
                        {false, std::nullopt, false},       {std::nullopt, true, false},
                        {true, true, false},                {true, false, true},
                        {false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.aec.has_value() << c.aec.value_or(false) << c.headset.has_value()
                                    << c.headset.value_or(false));
    EXPECT_EQ(aec_active(c.aec, c.headset), c.active);
  }
}

TEST(RecapWavWriter, HeaderIsTheCanonical44BytesAndSizesFollowCommits) {
  test::TempDir dir("norvu-wav");
  const auto path = dir / "a.wav";
  const unsigned char expected[44] = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                      16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0xBB, 0, 0, 0x00, 0x77, 0x01, 0,
                                      2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
  EXPECT_EQ(wav_header(0), std::vector<unsigned char>(expected, expected + 44));
  {
    auto w = WavWriter::create(path);
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(w->write_samples(std::vector<std::int16_t>{1, -2, 32767, -32768}));
    ASSERT_TRUE(w->commit());
    auto bytes = test::read_bytes(path);
    ASSERT_EQ(bytes.size(), 52u);
    EXPECT_EQ(test::le32(bytes, 4), 44u);
    EXPECT_EQ(test::le32(bytes, 40), 8u);
    EXPECT_EQ(test::wav_samples(path), (std::vector<std::int16_t>{1, -2, 32767, -32768}));
    // 40000 more samples cross the writer's buffer; released without finalize.
    for (int i = 0; i < 40000; ++i) ASSERT_TRUE(w->write_sample(static_cast<std::int16_t>(i)));
  }
  const auto bytes = test::read_bytes(path);
  ASSERT_EQ(bytes.size(), 44u + 2u * 40004u);
  EXPECT_EQ(test::le32(bytes, 40), 2u * 40004u);
  EXPECT_EQ(test::wav_samples(path)[40003], static_cast<std::int16_t>(39999));
  EXPECT_FALSE(WavWriter::create(dir / "missing" / "b.wav"));
}

// A file that cannot grow past a limit, as on a full disk: the write takes what fits, then
// fails; SIGXFSZ is ignored so that the write reports the error instead of ending the test.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_{};
};

TEST(RecapWavWriter, AWriteRefusedPartWayLeavesAFileWhoseHeaderCountsWhatItHolds) {
  test::TempDir dir("norvu-wav");
  const auto path = dir / "full.wav";
  auto w = WavWriter::create(path);
  ASSERT_TRUE(w) << w.error();
  std::optional<std::string> failure;
  {
    // Room for the header, 1001 samples and one byte of the next.
    FileSizeLimit limit(44 + 2 * 1001 + 1);
    for (int i = 0; i < 100000 && !failure; ++i)
      if (auto r = w->write_sample(static_cast<std::int16_t>(i)); !r) failure = r.error();
    ASSERT_TRUE(failure) << "the limit never refused a write";
    // The writer is finalised after the failure, as the mixer's release does.
    (void)w->finalize();
  }
  EXPECT_EQ(*failure, "File too large");
  const auto bytes = test::read_bytes(path);
  ASSERT_EQ(bytes.size(), 44u + 2u * 1001u) << "the half sample is cut off";
  EXPECT_EQ(test::le32(bytes, 40), 2u * 1001u);
  EXPECT_EQ(test::le32(bytes, 4), 2u * 1001u + 36u);
  const auto samples = test::wav_samples(path);
  ASSERT_EQ(samples.size(), 1001u);
  EXPECT_EQ(samples.back(), 1000);
}

}  // namespace
}  // namespace norvu::recap
