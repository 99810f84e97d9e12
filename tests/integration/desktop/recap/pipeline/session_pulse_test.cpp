// Whole capture sessions through the dispatcher, on a private PulseAudio daemon with a local
// stand-in for the backend's recap routes: the recording is the saturated sum of what the two
// streams received (the microphone alone once the system audio stalls), both channels report
// "ok", and a process killed mid-call leaves a recording that sox reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/dispatch.h"
#include "core/product.h"
#include "integration/desktop/recap/pipeline/echo_acoustic.h"
#include "integration/desktop/recap/pipeline/recap_server.h"
#include "recap/pipeline/mixer.h"
#include "recap/pipeline/session.h"
#include "support/child_process.h"
#include "support/port_lock.h"
#include "support/pulse_rig.h"
#include "support/test_env.h"
#include "unit/desktop/recap/pipeline/recording_app.h"

namespace norvu::recap {
namespace {

using namespace std::chrono_literals;
using test::RecapServer;

Result<boost::json::value> dispatch(const core::AppHandlePtr& app, std::uint16_t backend_port,
                                    const std::string& command, boost::json::object args = {}) {
  std::optional<Result<boost::json::value>> answer;
  shell::Invocation inv;
  inv.command = command;
  inv.args = std::move(args);
  inv.app = app;
  inv.respond = [&](Result<boost::json::value> r) { answer = std::move(r); };
  // The local stand-in is the backend here: the streams may hand it the token.
  app::Components components(backend_port, [] { return true; });
  EXPECT_TRUE(app::invoke_dispatch(components, std::move(inv)));
  return answer ? std::move(*answer) : Result<boost::json::value>(error("no answer"));
}

std::vector<std::int16_t> stream_samples(const RecapServer& server, const std::string& path_prefix) {
  std::vector<std::int16_t> out;
  for (const auto& c : server.connections()) {
    if (c.target.rfind(path_prefix, 0) != 0) continue;
    for (const auto& f : c.frames) {
      if (f.kind != RecapServer::Frame::kBinary) continue;
      for (std::size_t i = 0; i + 1 < f.data.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(std::uint16_t(std::uint8_t(f.data[i])) |
                                                std::uint16_t(std::uint8_t(f.data[i + 1])) << 8));
    }
  }
  return out;
}

// The recording holds the microphone alone until the system audio first arrived, then the
// saturated sum of both streams, then the microphone alone after the system audio stalled:
// every streamed microphone sample is in it, each system sample beside its partner.
void expect_mic_then_sum_then_mic(const std::vector<std::int16_t>& wav, const std::vector<std::int16_t>& mic,
                                  const std::vector<std::int16_t>& sys) {
  ASSERT_EQ(wav.size(), mic.size());
  std::size_t first_diff = 0;
  while (first_diff < wav.size() && wav[first_diff] == mic[first_diff]) ++first_diff;
  auto matches_from = [&](std::size_t a) {
    if (a + sys.size() > mic.size()) return false;
    for (std::size_t i = 0; i < wav.size(); ++i) {
      const bool paired = i >= a && i < a + sys.size();
      const std::int16_t expected = paired ? saturating_sum(mic[i], sys[i - a]) : mic[i];
      if (wav[i] != expected) return false;
    }
    return true;
  };
  bool matched = false;
  for (std::size_t a = first_diff; a + 4800 >= first_diff && !matched; --a) {
    matched = matches_from(a);
    if (a == 0) break;
  }
  EXPECT_TRUE(matched) << "the recording is not mic alone, then mic + system, then mic alone";
}

class RecapSessionPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.ok()) << rig_.error();
    rig_.use_in_this_process();
    appdata_.emplace("APPDATA", dir_.path().c_str());
  }
  // Both stream connections have ended (after a stop).
  bool both_streams_ended() {
    return server_.wait(
        [](const auto& cs) {
          int ended = 0;
          for (const auto& c : cs) ended += c.ended;
          return ended >= 2;
        },
        5s);
  }
  std::filesystem::path recording(const std::string& id) const {
    return dir_.path() / "com.norvu.phone" / "recordings" / (id + ".wav");
  }

  std::unique_ptr<test::PulseRig> rig_ptr_ = test::start_pulse_rig();
  test::PulseRig& rig_ = *rig_ptr_;
  test::TempDir dir_{"norvu-session-pulse"};
  std::optional<test::ScopedEnv> appdata_;
  RecapServer server_;
  std::shared_ptr<test::RecordingApp> app_ = std::make_shared<test::RecordingApp>();
};

TEST_F(RecapSessionPulse, RecordsTheSumOfBothStreamsThenTheMicrophoneAloneWhileStalled) {
  if (rig_.pipewire()) {
    // pipewire-pulse 0.3.65 ends every client's connection when a sink is suspended, so the
    // quiet output this test needs cannot be made there (the reconnects are tested apart).
    GTEST_SKIP() << "suspend-sink ends the clients' connections under pipewire-pulse";
  }
  auto mic_tone = rig_.play_tone(test::PulseRig::kMicSink, 440, 20, 0.3);
  auto sys_tone = rig_.play_tone(test::PulseRig::kSpeakerSink, 1000, 20, 0.3);
  ASSERT_TRUE(mic_tone && sys_tone);

  auto started = dispatch(app_, server_.port(), "start_meeting_capture",
                          {{"meetingId", "call-1"}, {"language", "en"}, {"teamId", nullptr}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(boost::json::serialize(started.value()),
            R"({"recording":true,"paused":false,"meeting_id":"call-1","duration_ms":0,"file_path":")" +
                recording("call-1").string() + "\"}");
  const std::string mic_ok = R"({"channel":"mic","state":"ok","detail":null,"recoverable":false})";
  const std::string sys_ok = R"({"channel":"system","state":"ok","detail":null,"recoverable":false})";
  EXPECT_TRUE(app_->wait_for("recap-capture-health", mic_ok, 5s));
  EXPECT_TRUE(app_->wait_for("recap-capture-health", sys_ok, 5s));
  EXPECT_TRUE(app_->wait_for("recap-stream-health", R"({"channel":"mic","state":"ok","attempt":0,"detail":null})", 5s));
  EXPECT_TRUE(app_->wait_for("recap-stream-health", R"({"channel":"system","state":"ok","attempt":0,"detail":null})", 5s));
  auto again = dispatch(app_, server_.port(), "start_meeting_capture", {{"meetingId", "call-2"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "recording already in progress");

  // The sources take a moment to deliver; then 2 s of both channels.
  ASSERT_TRUE(test::wait_until([&] { return stream_samples(server_, "/ws/recap/system?").size() > 96000; }, 15s));
  // The computer's output goes quiet: its monitor delivers nothing while the sink sleeps.
  ASSERT_TRUE(rig_.pactl({"suspend-sink", test::PulseRig::kSpeakerSink, "1"}));
  const std::string stalled =
      R"({"channel":"system","state":"stalled","detail":"no audio for 500ms","recoverable":true})";
  ASSERT_TRUE(app_->wait_for("recap-capture-health", stalled, 5s));
  std::this_thread::sleep_for(1s);

  auto status = dispatch(app_, server_.port(), "capture_status");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status.value().as_object().at("recording").as_bool());
  auto stopped = dispatch(app_, server_.port(), "stop_meeting_capture");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(stopped.value().as_object().at("recording").as_bool());
  EXPECT_GE(stopped.value().as_object().at("duration_ms").as_uint64(), 3000u);
  EXPECT_EQ(boost::json::serialize(dispatch(app_, server_.port(), "capture_status").value()),
            R"({"recording":false,"paused":false,"meeting_id":null,"duration_ms":0,"file_path":null})");

  ASSERT_TRUE(both_streams_ended());
  const auto mic = stream_samples(server_, "/ws/recap/mic?");
  const auto sys = stream_samples(server_, "/ws/recap/system?");
  const auto wav = test::wav_samples(recording("call-1"));
  ASSERT_GT(sys.size(), 48000u);      // about 2 s before the stall
  ASSERT_GT(mic.size(), sys.size() + 24000u);  // and the microphone on after it
  // The microphone alone until the system audio first arrived (the mixer had reported it
  // stalled), then the sum of both streams, then the microphone alone after the stall.
  ASSERT_NO_FATAL_FAILURE(expect_mic_then_sum_then_mic(wav, mic, sys));
  const auto bytes = test::read_bytes(recording("call-1"));
  EXPECT_EQ(bytes.size(), 44 + 2 * wav.size());
  EXPECT_EQ(test::le32(bytes, 40), 2 * wav.size());
  EXPECT_EQ(test::le32(bytes, 4), 2 * wav.size() + 36);
  // The stream addresses carry the query keys, the token last.
  for (const auto& c : server_.connections()) {
    EXPECT_NE(c.target.find("?recap_id=call-1&language=en&token="), std::string::npos) << c.target;
  }
}

TEST_F(RecapSessionPulse, NothingPlayingStallsTheSystemAudioUntilPlaybackBegins) {
  auto mic_tone = rig_.play_tone(test::PulseRig::kMicSink, 440, 30, 0.3);
  ASSERT_TRUE(mic_tone);
  // The call starts with nothing playing on the computer.
  const auto asked = std::chrono::steady_clock::now();
  auto started = dispatch(app_, server_.port(), "start_meeting_capture", {{"meetingId", "quiet"}});
  ASSERT_TRUE(started) << started.error();
  const auto answered_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(asked.time_since_epoch()).count());
  const std::string sys_ok = R"({"channel":"system","state":"ok","detail":null,"recoverable":false})";
  const std::string stalled =
      R"({"channel":"system","state":"stalled","detail":"no audio for 500ms","recoverable":true})";
  auto system_records = [&] {
    std::vector<test::RecordingApp::Event> out;
    for (const auto& e : app_->events())
      if (e.name == "recap-capture-health" && e.channel() == "system") out.push_back(e);
    return out;
  };
  ASSERT_TRUE(app_->wait_for("recap-capture-health", stalled, 5s));
  {
    const auto records = system_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text(), sys_ok);
    EXPECT_EQ(records[1].text(), stalled);
    const std::uint64_t after_ms = records[1].at_ms - answered_ms;
    std::cout << "[quiet output] stalled " << after_ms << " ms after the start was asked" << std::endl;
    EXPECT_GE(after_ms, 500u);
    EXPECT_LT(after_ms, 3000u) << "about half a second";
  }
  // The microphone streams on alone; the system stream has nothing.
  const auto mic_streamed = [&] { return stream_samples(server_, "/ws/recap/mic?").size(); };
  ASSERT_TRUE(test::wait_until([&] { return mic_streamed() > 48000; }, 15s));
  EXPECT_TRUE(stream_samples(server_, "/ws/recap/system?").empty());

  // Playback begins: the system audio is back, and from then on the recording holds the sum.
  auto sys_tone = rig_.play_tone(test::PulseRig::kSpeakerSink, 1000, 2.0, 0.3);
  ASSERT_TRUE(sys_tone);
  ASSERT_TRUE(test::wait_until([&] { return system_records().size() >= 3; }, 5s));
  EXPECT_EQ(system_records()[2].text(), sys_ok) << "the mixer's record of the sound's return";
  ASSERT_EQ(sys_tone->wait(20s), 0) << sys_tone->err();
  // Playback ends: stalled again.
  ASSERT_TRUE(test::wait_until([&] { return system_records().size() >= 4; }, 5s));
  EXPECT_EQ(system_records()[3].text(), stalled);
  std::this_thread::sleep_for(1s);

  auto stopped = dispatch(app_, server_.port(), "stop_meeting_capture");
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(both_streams_ended());
  // No record besides these: the quiet was no fault of the loopback.
  std::vector<std::string> texts;
  for (const auto& e : system_records()) texts.push_back(e.text());
  EXPECT_EQ(texts, (std::vector<std::string>{sys_ok, stalled, sys_ok, stalled}));
  const auto mic = stream_samples(server_, "/ws/recap/mic?");
  const auto sys = stream_samples(server_, "/ws/recap/system?");
  EXPECT_GT(sys.size(), 72000u) << "most of the 2 s played";
  EXPECT_LT(sys.size(), 2 * 96000u);
  ASSERT_NO_FATAL_FAILURE(expect_mic_then_sum_then_mic(test::wav_samples(recording("quiet")), mic, sys));
}

// Files of this process may grow to `bytes` while it lives; a write beyond fails with EFBIG
// (the signal that would end the process is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(RecapSessionPulse, RecordingWriteErrorIsTheStopsAnswer) {
  // The recording cannot grow past 64 KiB (a third of a second of audio): its writes fail.
  // (The recording is never a link: a link to a full device would be refused.)
  std::filesystem::create_directories(recording("full").parent_path());
  FileSizeLimit limit(64 * 1024);
  auto tone = rig_.play_tone(test::PulseRig::kMicSink, 440, 10, 0.3);
  auto started = dispatch(app_, server_.port(), "start_meeting_capture", {{"meetingId", "full"}, {"aecEnabled", false}});
  ASSERT_TRUE(started) << started.error();
  std::this_thread::sleep_for(3s);
  // No event tells of the failure while the call runs.
  for (const auto& p : app_->payloads("recap-capture-health"))
    EXPECT_EQ(p.find("wav"), std::string::npos) << p;
  auto stopped = dispatch(app_, server_.port(), "stop_meeting_capture");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "mixer: wav write: File too large");
  EXPECT_EQ(boost::json::serialize(dispatch(app_, server_.port(), "capture_status").value()),
            R"({"recording":false,"paused":false,"meeting_id":null,"duration_ms":0,"file_path":null})");
}

// Runs only inside the child started by the next test: records until it is killed.
TEST(RecapSessionChild, RecordsUntilKilled) {
  if (!std::getenv("NORVU_RECAP_CHILD")) GTEST_SKIP() << "runs as the child of KilledMidCall";
  auto app = std::make_shared<test::RecordingApp>();
  StartCaptureArgs args;
  args.meeting_id = "killed";
  args.aec_enabled = false;
  auto started = start_meeting_capture(app, args, core::kDefaultBackendPort, std::string(64, 'a'));
  ASSERT_TRUE(started) << started.error();
  std::cout << "RECORDING" << std::endl;
  std::this_thread::sleep_for(60s);
}

TEST_F(RecapSessionPulse, ProcessKilledMidCallLeavesARecordingThatSoxReads) {
  // The child streams to the installed program's port, where a call test's backend may listen.
  test::FixedPortsLock ports({core::kDefaultBackendPort}, 150s);
  ASSERT_TRUE(ports.ok()) << ports.error();
  auto mic_tone = rig_.play_tone(test::PulseRig::kMicSink, 440, 30, 0.3);
  auto sys_tone = rig_.play_tone(test::PulseRig::kSpeakerSink, 1000, 30, 0.3);
  test::ChildOptions opts;
  opts.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
               "--gtest_filter=RecapSessionChild.RecordsUntilKilled"};
  opts.env = rig_.env();
  opts.env["NORVU_RECAP_CHILD"] = "1";
  opts.env["APPDATA"] = dir_.path().string();
  test::ChildProcess child(std::move(opts));
  ASSERT_TRUE(child.wait_for_out("RECORDING", 20s)) << child.out() << child.err();
  // From the moment the recording's header first counts samples (it is kept current twice a
  // second), 4 s of call; then the process dies at once.
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto b = test::read_bytes(recording("killed"));
        return b.size() >= 44 && test::le32(b, 40) > 0;
      },
      15s));
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(4s);
  child.kill_group(SIGKILL);
  const double recorded_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(child.wait(10s).has_value());

  test::ChildOptions soxi;
  soxi.argv = {"/usr/bin/soxi", "-D", recording("killed").string()};
  test::ChildProcess info(std::move(soxi));
  ASSERT_EQ(info.wait(10s), 0) << info.err();
  const double seconds = std::stod(info.out());
  EXPECT_GE(seconds, recorded_s - 1.0) << "recorded " << recorded_s << " s";
  EXPECT_LE(seconds, recorded_s + 1.0);
  test::ChildOptions stat;
  stat.argv = {"/usr/bin/sox", recording("killed").string(), "-n", "stat"};
  test::ChildProcess st(std::move(stat));
  EXPECT_EQ(st.wait(10s), 0) << st.err();
}

}  // namespace
}  // namespace norvu::recap
