// Backend launch: quoted form, log lines, token, the child's PATH and environment, the
// start-up log of a packaged start, data seeding and the output readers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/state.h"
#include "backend/child_env.h"
#include "backend/launch.h"
#include "backend/startup_log.h"
#include "support/test_env.h"

namespace norvu::backend {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(QuotedForm, EscapesAsDocumented) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"/a/b c", "\"/a/b c\""},
      {"a\\b\"c", "\"a\\\\b\\\"c\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0x", 5), "\"nul\\u{0}x\""},
      {"\x1b[", "\"\\u{1b}[\""},
      {"caf\u00e9 \u2014", "\"caf\u00e9 \u2014\""},
      {"bad\xff", "\"bad\\xFF\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quoted(std::string_view(c.in)), c.out);
  }
  EXPECT_EQ(debug_path(std::nullopt), "None");
  EXPECT_EQ(debug_path(fs::path("/x")), "Some(\"/x\")");
}

TEST(StartupLogLine, FormatAndClockBefore1970) {
  EXPECT_EQ(format_startup_log_line(1700000000, "hello", "INFO"), "[1700000000] INFO hello\n");
  EXPECT_EQ(format_startup_log_line(-5, "m", "ERROR"), "[0] ERROR m\n");
  TempDir dir;
  startup_log_line(dir / "log", "one", "INFO");
  startup_log_line(dir / "log", "two", "ERROR");
  EXPECT_THAT(read_file(dir / "log"),
              ::testing::MatchesRegex("\\[[0-9]+\\] INFO one\n\\[[0-9]+\\] ERROR two\n"));
}

TEST(BackendToken, FormIsTwoVersion4Uuids) {
  unsigned char zeros[32] = {};
  unsigned char ones[32];
  std::fill(std::begin(ones), std::end(ones), 0xff);
  for (auto* bytes : {&zeros, &ones}) {
    std::string t = backend_token_from_bytes(*bytes);
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t[12], '4');
    EXPECT_EQ(t[44], '4');
    EXPECT_NE(std::string("89ab").find(t[16]), std::string::npos);
    EXPECT_NE(std::string("89ab").find(t[48]), std::string::npos);
  }
  const std::regex form("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::string token = get_backend_token();
  EXPECT_TRUE(std::regex_match(token, form)) << token;
  EXPECT_EQ(get_backend_token(), token) << "the token is made once per run";
}

TEST(ChildPath, AppendsExistingCandidatesNotAlreadyPresent) {
  const std::string home = "/home/u";
  auto all_exist = [](const std::string&) { return true; };
  auto only_local_bin = [&](const std::string& p) { return p == home + "/.local/bin"; };
  struct Case {
    const char* name;
    std::optional<std::string> path, home;
    std::function<bool(const std::string&)> exists;
    std::string expected;
  };
  const Case cases[] = {
      {"HOME unset keeps PATH", std::string("/usr/bin"), std::nullopt, all_exist, "/usr/bin"},
      {"appended in order", std::string("/usr/bin"), home, all_exist,
       "/usr/bin:/home/u/.local/bin:/home/u/bin"},
      {"exact segment not added again", std::string("/home/u/.local/bin:/usr/bin"), home,
       only_local_bin, "/home/u/.local/bin:/usr/bin"},
      {"other spelling added again", std::string("/home/u/.local/bin/:/usr/bin"), home,
       only_local_bin, "/home/u/.local/bin/:/usr/bin:/home/u/.local/bin"},
      {"PATH unset starts with separator", std::nullopt, home, only_local_bin, ":/home/u/.local/bin"},
      {"missing folders not added", std::string("/usr/bin"), home,
       [](const std::string&) { return false; }, "/usr/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(child_path_value(c.path, c.home, c.exists), c.expected);
  }
}

TEST(ChildVars, PackagedAndDevelopmentColumns) {
  auto find = [](const auto& vars, const std::string& k) -> std::optional<std::string> {
    for (auto& [key, v] : vars)
      if (key == k) return v;
    return std::nullopt;
  };
  auto packaged = backend_child_vars(18741, "tok", fs::path("/a/data"), fs::path("/r"), fs::path("/a/.env"));
  EXPECT_EQ(find(packaged, "BACKEND_PORT"), "18741");
  EXPECT_EQ(find(packaged, "BACKEND_HOST"), "127.0.0.1");
  EXPECT_EQ(find(packaged, "NORVU_PHONE_BACKEND_TOKEN"), "tok");
  EXPECT_EQ(find(packaged, "NORVU_PHONE_DATA_PATH"), "/a/data");
  EXPECT_EQ(find(packaged, "NORVU_PHONE_RESOURCE_DIR"), "/r");
  EXPECT_EQ(find(packaged, "NORVU_PHONE_ENV_FILE"), "/a/.env");
  EXPECT_EQ(find(packaged, "NORVU_PHONE_UNBUFFERED"), "1");
  EXPECT_TRUE(find(packaged, "PATH"));
  auto dev = backend_child_vars(5, "tok", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(find(dev, "NORVU_PHONE_DATA_PATH"));
  EXPECT_FALSE(find(dev, "NORVU_PHONE_RESOURCE_DIR"));
  EXPECT_FALSE(find(dev, "NORVU_PHONE_ENV_FILE"));
}

TEST(ListDirNames, LimitAndMissingFolder) {
  TempDir dir;
  for (int i = 0; i < 25; ++i) write_file(dir / ("f" + std::to_string(i)), "");
  auto names = list_dir_names(dir.path(), 20);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 20u);
  for (auto& n : *names) EXPECT_EQ(n.front(), '"');
  EXPECT_FALSE(list_dir_names(dir / "missing", std::nullopt));
  fs::create_directories(dir / "empty");
  EXPECT_EQ(list_dir_names(dir / "empty", std::nullopt)->size(), 0u);
}

TEST(ListDirNames, AnUnreadableEntryIsSkipped) {
  using Kind = DirRead::Kind;
  const DirRead a{Kind::kName, "a"}, b{Kind::kName, "b"}, bad{Kind::kUnreadable, {}};
  struct Case {
    const char* name;
    std::vector<DirRead> reads;  // then the end
    std::optional<std::size_t> limit;
    std::vector<std::string> names;
  } cases[] = {
      {"between names", {a, bad, b}, std::nullopt, {"\"a\"", "\"b\""}},
      {"first", {bad, a}, std::nullopt, {"\"a\""}},
      {"several in a row", {a, bad, bad, bad, b}, std::nullopt, {"\"a\"", "\"b\""}},
      {"not counted by the limit", {bad, a, bad, b}, 1, {"\"a\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t at = 0;
    auto names = collect_dir_names(
        [&]() -> DirRead { return at < c.reads.size() ? c.reads[at++] : DirRead{}; }, c.limit);
    EXPECT_EQ(names, c.names);
  }
  // A listing that fails every read still ends.
  int reads = 0;
  auto none = collect_dir_names([&] { ++reads; return bad; }, std::nullopt);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(reads, kMaxUnreadableInARow);
}

// The messages of the start-up log, without their time stamps.
std::vector<std::string> log_messages(const fs::path& log) {
  std::vector<std::string> out;
  std::istringstream in(read_file(log));
  std::string line;
  const std::regex stamped("\\[[0-9]+\\] (INFO|ERROR) (.*)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, stamped)) out.push_back(m[1].str() + " " + m[2].str());
    else out.push_back(line);
  }
  return out;
}

class StartBackend : public ::testing::Test {
 protected:
  TempDir dir{"norvu-launch"};
  fs::path r = dir / "res", a = dir / "app";
  fs::path log() const { return a / "backend-startup.log"; }

  void SetUp() override { fs::create_directories(r); }
  void TearDown() override {
    if (auto job = backend::supervision_state().backend_job.take()) ::kill(-job->process_group, SIGKILL);
  }
  // A stand-in backend: prints its environment's markers and ends.
  void make_exe(const fs::path& path) {
    fs::create_directories(path.parent_path());
    write_file(path,
               "#!/bin/sh\n"
               "printf 'hello from backend\\r\\n'\n"
               "echo \"port=$BACKEND_PORT host=$BACKEND_HOST cwd=$(pwd)\"\n"
               "echo \"env=$NORVU_PHONE_ENV_FILE data=$NORVU_PHONE_DATA_PATH\"\n"
               "echo \"token_len=${#NORVU_PHONE_BACKEND_TOKEN}\"\n"
               "echo oops >&2\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  bool wait_pipes_closed() {
    return test::wait_until(
        [&] {
          std::string t = read_file(log());
          return t.find("[Backend stdout] *** pipe closed") != std::string::npos &&
                 t.find("[Backend stderr] *** pipe closed") != std::string::npos;
        },
        std::chrono::seconds(10));
  }
};

TEST_F(StartBackend, FirstPackagedLaunchWritesTheDocumentedSequence) {
  make_exe(r / "backend" / "main" / "main");
  write_file(r / ".env.electron", "NORVU_CLIENT_ID=x\n");
  fs::create_directories(r / "data" / "sub");
  write_file(r / "data" / "norvu_phone.db", "db");
  write_file(r / "data" / "sub" / "seed.txt", "seed");

  auto child = start_backend(18741, r, a);
  ASSERT_TRUE(child);
  EXPECT_GT(child->pid, 0u);
  ASSERT_TRUE(wait_pipes_closed()) << read_file(log());

  const std::string q_exe = "\"" + (r / "backend" / "main" / "main").string() + "\"";
  auto lines = log_messages(log());
  std::vector<std::string> head(lines.begin(), lines.begin() + std::min<std::size_t>(10, lines.size()));
  std::vector<std::string> expected = {
      "INFO Norvu Phone starting \u2014 resource_dir=\"" + r.string() + "\"",
      "INFO app_data_dir=\"" + a.string() + "\"",
      "INFO port=18741",
      "INFO Checking onedir: " + q_exe + " exists=true",
      "INFO Found backend binary: " + q_exe,
      "INFO First launch \u2014 creating \"" + (a / ".env").string() + "\" from template",
      "INFO Data dir: \"" + (a / "data").string() + "\"",
      "INFO NORVU_PHONE_ENV_FILE=\"" + (a / ".env").string() + "\"",
      "INFO Spawning backend process...",
      "INFO Backend started (PID: " + std::to_string(child->pid) + ")",
  };
  EXPECT_EQ(head, expected);
  EXPECT_THAT(lines, ::testing::Contains("[Backend stdout] hello from backend"));
  EXPECT_THAT(lines, ::testing::Contains("[Backend stdout] port=18741 host=127.0.0.1 cwd=" +
                                         (r / "backend" / "main").string()));
  EXPECT_THAT(lines, ::testing::Contains("[Backend stdout] env=" + (a / ".env").string() +
                                         " data=" + (a / "data").string()));
  EXPECT_THAT(lines, ::testing::Contains("[Backend stdout] token_len=64"));
  EXPECT_THAT(lines, ::testing::Contains("[Backend stderr] oops"));
  EXPECT_THAT(lines, ::testing::Contains(
                         "[Backend stdout] *** pipe closed \u2014 backend process has exited ***"));
  for (auto& l : lines) EXPECT_EQ(l.find(get_backend_token()), std::string::npos) << l;

  // Seeded without the local database; the seed itself is unchanged.
  EXPECT_EQ(read_file(a / "data" / "sub" / "seed.txt"), "seed");
  EXPECT_FALSE(fs::exists(a / "data" / "norvu_phone.db"));
  EXPECT_TRUE(fs::exists(r / "data" / "norvu_phone.db"));
  auto job = backend::supervision_state().backend_job.get();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->process_group, static_cast<pid_t>(child->pid)) << "the child leads its own group";
}

TEST_F(StartBackend, OnlyOnefilePresentChecksBoth) {
  make_exe(r / "backend" / "main");
  auto child = start_backend(18741, r, a);
  ASSERT_TRUE(child);
  ASSERT_TRUE(wait_pipes_closed());
  auto lines = log_messages(log());
  EXPECT_THAT(lines, ::testing::Contains("INFO Checking onedir: \"" +
                                         (r / "backend" / "main" / "main").string() + "\" exists=false"));
  EXPECT_THAT(lines, ::testing::Contains("INFO Checking onefile: \"" + (r / "backend" / "main").string() +
                                         "\" exists=true"));
  EXPECT_THAT(lines, ::testing::Contains("[Backend stdout] port=18741 host=127.0.0.1 cwd=" +
                                         (r / "backend").string()));
  EXPECT_THAT(lines, ::testing::Contains("ERROR No bundled .env.electron at \"" +
                                         (r / ".env.electron").string() + "\""));
  for (auto& l : lines) EXPECT_EQ(l.find("NORVU_PHONE_ENV_FILE="), std::string::npos);
}

TEST_F(StartBackend, BothPresentUsesOnedirAndSkipsOnefileCheck) {
  make_exe(r / "backend" / "main" / "main");
  auto child = start_backend(18741, r, a);
  ASSERT_TRUE(child);
  ASSERT_TRUE(wait_pipes_closed());
  for (auto& l : log_messages(log())) EXPECT_EQ(l.find("Checking onefile"), std::string::npos);
}

TEST_F(StartBackend, NoBackendFolderRunsDiagnosticsThenFallback) {
  write_file(r / "only.txt", "");
  TempDir cwd{"norvu-cwd"};
  fs::path old = fs::current_path();
  fs::current_path(cwd.path());
  ::testing::internal::CaptureStderr();
  auto child = start_backend(18741, r, a);
  std::string err = ::testing::internal::GetCapturedStderr();
  fs::current_path(old);
  EXPECT_FALSE(child);
  auto lines = log_messages(log());
  std::vector<std::string> expected = {
      "INFO Norvu Phone starting \u2014 resource_dir=\"" + r.string() + "\"",
      "INFO app_data_dir=\"" + a.string() + "\"",
      "INFO port=18741",
      "INFO Checking onedir: \"" + (r / "backend" / "main" / "main").string() + "\" exists=false",
      "INFO Checking onefile: \"" + (r / "backend" / "main").string() + "\" exists=false",
      "ERROR backend/ dir does NOT exist at \"" + (r / "backend").string() + "\"",
      "INFO Resource dir contents: [\"only.txt\"]",
      "ERROR No backend binary found in resources \u2014 falling back to dev mode.",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_NE(err.find("[NorvuPhone] Backend directory not found from \"" + cwd.path().string() + "\""),
            std::string::npos)
      << err;
}

TEST_F(StartBackend, MainFolderListingIsLimitedTo20) {
  fs::create_directories(r / "backend" / "main");
  for (int i = 0; i < 25; ++i) write_file(r / "backend" / "main" / ("e" + std::to_string(i)), "");
  TempDir cwd{"norvu-cwd"};
  fs::path old = fs::current_path();
  fs::current_path(cwd.path());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(start_backend(18741, r, a));
  ::testing::internal::GetCapturedStderr();
  fs::current_path(old);
  auto lines = log_messages(log());
  auto it = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("INFO backend/main/ contents (first 20): [", 0) == 0;
  });
  ASSERT_NE(it, lines.end());
  EXPECT_EQ(std::count(it->begin(), it->end(), ','), 19);
  EXPECT_THAT(lines, ::testing::Contains("INFO backend/ contents: [\"main\"]"));
}

TEST_F(StartBackend, RotationKeepsPreviousLogWhenNoCurrentLog) {
  fs::create_directories(a);
  write_file(a / "backend-startup.prev.log", "old");
  rotate_startup_log(a);
  EXPECT_EQ(read_file(a / "backend-startup.prev.log"), "old");
  EXPECT_EQ(read_file(a / "backend-startup.log"), "");
  write_file(a / "backend-startup.log", "current");
  rotate_startup_log(a);
  EXPECT_EQ(read_file(a / "backend-startup.prev.log"), "current");
  EXPECT_EQ(read_file(a / "backend-startup.log"), "");
}

// The start-up logs receive the backend's access log: the folders the launch makes and the
// logs are the user's alone, whatever the umask.
fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; }
constexpr fs::perms kDir700 = fs::perms::owner_all;
constexpr fs::perms kFile600 = fs::perms::owner_read | fs::perms::owner_write;

TEST_F(StartBackend, TheFoldersItMakesAndTheLogsArePrivate) {
  const mode_t old_mask = ::umask(0);
  make_exe(r / "backend" / "main" / "main");
  fs::create_directories(r / "data" / "sub");
  write_file(r / "data" / "sub" / "seed.txt", "seed");
  const fs::path nested = a / "nested";
  ASSERT_TRUE(start_backend(18741, r, nested));
  ASSERT_TRUE(test::wait_until(
      [&] { return read_file(nested / "backend-startup.log").find("*** pipe closed") != std::string::npos; },
      std::chrono::seconds(10)));
  ASSERT_TRUE(start_backend(18741, r, nested));  // rotates: the previous log now exists
  ::umask(old_mask);
  for (const fs::path& folder : {a, nested, nested / "data", nested / "data" / "sub"}) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(mode_of(folder), kDir700);
  }
  for (const char* name : {"backend-startup.log", "backend-startup.prev.log"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(nested / name));
    EXPECT_EQ(mode_of(nested / name), kFile600);
  }
}

TEST(PrivateAppData, AnExistingFolderAndItsLogsAreTightenedAtStart) {
  TempDir dir{"norvu-private"};
  const fs::path a = dir / "app";
  fs::create_directories(a / "data");
  write_file(a / "backend-startup.log", "log");
  write_file(a / "backend-startup.prev.log", "prev");
  write_file(a / "data" / "seed.txt", "seed");
  write_file(dir / "elsewhere.txt", "x");
  fs::create_symlink(dir / "elsewhere.txt", a / "data" / "link");
  const auto open_dir = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  const auto open_file = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read;
  fs::permissions(a, open_dir);
  fs::permissions(a / "data", open_dir);
  for (const char* f : {"backend-startup.log", "backend-startup.prev.log"}) fs::permissions(a / f, open_file);
  fs::permissions(dir / "elsewhere.txt", open_file);

  secure_app_data_dir(a);
  EXPECT_EQ(mode_of(a), kDir700);
  EXPECT_EQ(mode_of(a / "data"), kDir700);
  EXPECT_EQ(mode_of(a / "backend-startup.log"), kFile600);
  EXPECT_EQ(mode_of(a / "backend-startup.prev.log"), kFile600);
  EXPECT_EQ(read_file(a / "backend-startup.log"), "log") << "contents untouched";
  EXPECT_EQ(mode_of(dir / "elsewhere.txt"), open_file) << "nothing outside is changed";

  // A log that is a link is not followed.
  fs::remove(a / "backend-startup.prev.log");
  fs::create_symlink(dir / "elsewhere.txt", a / "backend-startup.prev.log");
  secure_app_data_dir(a);
  EXPECT_EQ(mode_of(dir / "elsewhere.txt"), open_file);

  // A missing folder stays missing.
  secure_app_data_dir(dir / "absent");
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

// At the first launch the folder does not exist yet: it is made private, with the parents it
// lacks, before anything is written into it.
TEST(PrivateAppData, TheFolderIsMadePrivateAtTheFirstLaunch) {
  TempDir dir{"norvu-private"};
  const fs::path a = dir / "share" / "com.norvu.phone";
  const mode_t old_mask = ::umask(022);
  make_app_data_dir(a);
  append_to_file(a / "backend-startup.log", "header\n");
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir / "share"), kDir700);
  EXPECT_EQ(mode_of(a), kDir700);
  EXPECT_EQ(mode_of(a / "backend-startup.log"), kFile600);
  EXPECT_EQ(read_file(a / "backend-startup.log"), "header\n");
}

// The user env file and the calls' recordings, made by an earlier version, are the user's alone
// after the start; links among them are left as they are.
TEST(PrivateAppData, TheUserEnvFileAndTheRecordingsAreTightenedAtStart) {
  TempDir dir{"norvu-private"};
  const fs::path a = dir / "app";
  fs::create_directories(a / "recordings");
  write_file(a / ".env", "A=1\n");
  write_file(a / "recordings" / "call-1.wav", "RIFF");
  write_file(a / "recordings" / "notes.txt", "x");
  write_file(dir / "elsewhere.wav", "x");
  fs::create_symlink(dir / "elsewhere.wav", a / "recordings" / "link.wav");
  const auto open_file = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read;
  for (const fs::path& f : {a / ".env", a / "recordings" / "call-1.wav", a / "recordings" / "notes.txt",
                            dir / "elsewhere.wav"})
    fs::permissions(f, open_file);
  fs::permissions(a / "recordings", fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
  secure_app_data_dir(a);
  EXPECT_EQ(mode_of(a / ".env"), kFile600);
  EXPECT_EQ(mode_of(a / "recordings"), kDir700);
  EXPECT_EQ(mode_of(a / "recordings" / "call-1.wav"), kFile600);
  EXPECT_EQ(mode_of(a / "recordings" / "notes.txt"), open_file) << "only the recordings";
  EXPECT_EQ(mode_of(dir / "elsewhere.wav"), open_file) << "nothing outside is changed";
}

// Links planted where the start-up logs belong are refused with a line, never followed: the
// launch header is not appended to a link's target, nor does the rotation copy over one.
TEST(PrivateAppData, TheStartupLogsAreNeverReachedThroughALink) {
  struct Case {
    const char* name;
    const char* link;
    bool rotate;
  } cases[] = {
      {"the log, appended to", "backend-startup.log", false},
      {"the log, rotated", "backend-startup.log", true},
      {"the previous log, rotated", "backend-startup.prev.log", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir a{"norvu-private"}, elsewhere;
    const fs::path target = elsewhere / "target";
    write_file(a / "backend-startup.log", "the run's log\n");
    write_file(target, "someone else's file\n");
    fs::remove(a / c.link);
    fs::create_symlink(target, a / c.link);
    ::testing::internal::CaptureStderr();
    if (c.rotate) rotate_startup_log(a.path());
    else append_to_file(a / c.link, "header\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(target), "someone else's file\n");
    EXPECT_TRUE(fs::is_symlink(a / c.link));
    EXPECT_NE(err.find("[NorvuPhone] Refusing to follow the link at " + quoted(a / c.link)),
              std::string::npos)
        << err;
  }
  // A dangling link does not make its target either.
  TempDir a{"norvu-private"}, elsewhere;
  fs::create_symlink(elsewhere / "made", a / "backend-startup.log");
  ::testing::internal::CaptureStderr();
  append_to_file(a / "backend-startup.log", "header\n");
  rotate_startup_log(a.path());
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(elsewhere / "made"));
}

TEST_F(StartBackend, SecondLaunchLeavesSeededDataAlone) {
  make_exe(r / "backend" / "main" / "main");
  fs::create_directories(r / "data");
  write_file(r / "data" / "a.txt", "1");
  ASSERT_TRUE(start_backend(18741, r, a));
  ASSERT_TRUE(wait_pipes_closed());
  write_file(r / "data" / "b.txt", "2");
  ASSERT_TRUE(start_backend(18741, r, a));
  ASSERT_TRUE(wait_pipes_closed());
  EXPECT_TRUE(fs::exists(a / "data" / "a.txt"));
  EXPECT_FALSE(fs::exists(a / "data" / "b.txt"));
}

TEST_F(StartBackend, AbsentDirectoryGoesToFallbackWithoutLog) {
  TempDir cwd{"norvu-cwd"};
  fs::path old = fs::current_path();
  fs::current_path(cwd.path());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(start_backend(18741, r, std::nullopt));
  ::testing::internal::GetCapturedStderr();
  fs::current_path(old);
  EXPECT_FALSE(fs::exists(a));
}

// What a reader thread makes of the bytes of one pipe: the log it leaves behind.
TEST(OutputReader, LinesAsLoggedTable) {
  struct Case {
    const char* name;
    std::string label, data, log;
  };
  const std::string closed = "*** pipe closed \u2014 backend process has exited ***\n";
  const Case cases[] = {
      {"invalid line dropped, last line kept", "stdout", "one\r\nbad\xff\ntwo\nlast",
       "[Backend stdout] one\n[Backend stdout] two\n[Backend stdout] last\n[Backend stdout] " + closed},
      {"one carriage return goes only with a line feed", "stderr", "a\r\r\nb\rc\nend\r",
       "[Backend stderr] a\r\n[Backend stderr] b\rc\n[Backend stderr] end\r\n[Backend stderr] " + closed},
      {"a line longer than the buffer stays whole", "stdout", std::string(20000, 'x') + "\n",
       "[Backend stdout] " + std::string(20000, 'x') + "\n[Backend stdout] " + closed},
      {"nothing written", "stdout", "", "[Backend stdout] " + closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
      ASSERT_EQ(::write(fds[1], c.data.data(), c.data.size()), static_cast<ssize_t>(c.data.size()));
      ::close(fds[1]);
    });
    ::testing::internal::CaptureStderr();
    backend_output_reader(dir / "log", c.label, fds[0]);
    ::testing::internal::GetCapturedStderr();
    writer.join();
    EXPECT_EQ(read_file(dir / "log"), c.log);
  }
}

TEST(StartBackendThread, FailedStartStillWaitsAndWarns) {
  TempDir cwd{"norvu-cwd"};
  fs::path old = fs::current_path();
  fs::current_path(cwd.path());
  ::testing::internal::CaptureStderr();
  backend_start_thread(test::free_port(), std::nullopt, std::nullopt);
  std::string err = ::testing::internal::GetCapturedStderr();
  fs::current_path(old);
  EXPECT_NE(err.find("[NorvuPhone] WARNING: Backend failed to start!\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace norvu::backend
