// The command dispatcher: names, argument reading and its error texts, the simple commands.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <optional>
#include <vector>

#include "app/commands.h"
#include "app/dispatch.h"
#include "core/product.h"
#include "support/test_env.h"

namespace norvu::app {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

struct Answer {
  bool handled = false;
  std::optional<Result<json::value>> result;
};

app::Components& components() {
  static app::Components c(core::kDefaultBackendPort);
  return c;
}

// Dispatches one call and waits for its answer (task commands answer from another thread).
Answer call(const std::string& command, const std::string& args_json = "{}",
            std::function<core::EventChannelPtr(const json::value&)> channels = {}) {
  auto promise = std::make_shared<std::promise<Result<json::value>>>();
  auto future = promise->get_future();
  Invocation inv;
  inv.command = command;
  inv.args = json::parse(args_json);
  inv.resolve_channel = std::move(channels);
  inv.respond = [promise](Result<json::value> r) { promise->set_value(std::move(r)); };
  Answer a;
  a.handled = invoke_dispatch(components(), std::move(inv));
  if (a.handled && future.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
    a.result.emplace(future.get());
  return a;
}

std::string error_of(const Answer& a) { return a.result && !*a.result ? a.result->error() : "<no error>"; }

TEST(Dispatch, UnknownNamesAreLeftToTheShell) {
  for (const char* name : {"GET_PLATFORM", "get_platform ", "", "nope"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name).handled);
  }
  EXPECT_EQ(shell::command_not_found_text("nope"), "Command nope not found");
}

TEST(Dispatch, SimpleCommandsAnswer) {
  auto platform = call("get_platform");
  ASSERT_TRUE(platform.result && *platform.result);
  EXPECT_EQ(platform.result->value(), json::value("linux"));
  auto version = call("get_app_version");
  EXPECT_EQ(version.result->value(), json::value("5.4.0"));
  auto url = call("get_backend_url");
  EXPECT_EQ(url.result->value(), json::value("http://127.0.0.1:18741"));
  auto t1 = call("get_backend_token"), t2 = call("get_backend_token");
  EXPECT_EQ(t1.result->value().as_string().size(), 64u);
  EXPECT_EQ(t1.result->value(), t2.result->value());
}

TEST(Dispatch, ArgumentErrors) {
  struct Case {
    const char* command;
    const char* args;
    std::string expected;
  };
  const Case cases[] = {
      {"ws_send", "{}", "invalid args `id` for command `ws_send`: command ws_send missing required key id"},
      {"ws_send", "{\"id\":-1}", "invalid args `id` for command `ws_send`: invalid value: integer `-1`, expected u64"},
      {"ws_close", "{\"id\":1.5}", "invalid args `id` for command `ws_close`: invalid type: floating point `1.5`, expected u64"},
      {"ws_close", "{\"id\":\"1\"}", "invalid args `id` for command `ws_close`: invalid type: string \"1\", expected u64"},
      {"read_file_base64", "{\"path\":null}", "invalid args `path` for command `read_file_base64`: invalid type: null, expected a string"},
      {"read_file_base64", "[]", "invalid args `path` for command `read_file_base64`: command read_file_base64 missing required key path"},
      {"start_meeting_capture", "{}", "invalid args `meetingId` for command `start_meeting_capture`: command start_meeting_capture missing required key meetingId"},
      {"start_meeting_capture", "{\"meetingId\":\"m\",\"aecEnabled\":\"yes\"}", "invalid args `aecEnabled` for command `start_meeting_capture`: invalid type: string \"yes\", expected a boolean"},
      {"ws_send", "{\"id\":1,\"binary\":[1,256]}", "invalid args `binary` for command `ws_send`: invalid value: integer `256`, expected u8"},
      {"ws_connect", "{\"url\":\"ws://x\"}", "invalid args `onEvent` for command `ws_connect`: command ws_connect missing required key onEvent"},
      {"ws_connect", "{\"url\":\"ws://x\",\"onEvent\":5}", "invalid args `onEvent` for command `ws_connect`: invalid type: integer `5`, expected a channel reference"},
      {"backend_request", "{\"method\":\"GET\",\"url\":\"/\",\"headers\":[[\"a\"]]}", "invalid args `headers` for command `backend_request`: invalid length 1, expected a tuple of size 2"},
      {"backend_request", "{\"method\":\"GET\",\"url\":\"/\"}", "invalid args `headers` for command `backend_request`: command backend_request missing required key headers"},
      {"backend_request", "{\"url\":\"/\"}", "invalid args `method` for command `backend_request`: command backend_request missing required key method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto a = call(c.command, c.args);
    ASSERT_TRUE(a.handled);
    EXPECT_EQ(error_of(a), c.expected);
  }
}

// Garbage of every JSON kind, as the whole arguments and under every key a command reads:
// each call is answered once, with a value or an error text, and nothing crashes.
TEST(Dispatch, GarbageOfEveryKindIsAnsweredWithoutACrash) {
  TempDir dir;
  ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
  struct Command {
    const char* name;
    std::vector<const char*> keys;  // in reading order
    const char* first_required;     // nullptr: nothing is required
  };
  const Command commands[] = {
      {"get_app_version", {}, nullptr},
      {"get_backend_url", {}, nullptr},
      {"get_backend_token", {}, nullptr},
      {"get_platform", {}, nullptr},
      {"read_file_base64", {"path"}, "path"},
      {"clear_webview_storage", {}, nullptr},
      {"read_backend_startup_error", {}, nullptr},
      {"start_meeting_capture",
       {"meetingId", "language", "micDeviceLabel", "aecEnabled", "headsetMode", "teamId"},
       "meetingId"},
      {"stop_meeting_capture", {}, nullptr},
      {"capture_status", {}, nullptr},
      {"backend_request", {"method", "url", "headers", "body", "onEvent"}, "method"},
      {"ws_connect", {"url", "onEvent"}, "url"},
      {"ws_send", {"id", "text", "binary"}, "id"},
      {"ws_close", {"id"}, "id"},
  };
  const char* garbage[] = {
      "null", "true", "false", "0", "-1", "1.5", "-0.0", "1e308", "9223372036854775807",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "\"\"", "\"x\"",
      "\"\\u0000\"", "\"\u00e9\u2014\"", "[]", "[1]", "[256]", "[-1]", "[1.5]", "[null]",
      "[[\"a\",\"b\"]]", "[[\"a\",1]]", "[[1,2,3]]", "[[]]", "[[[[[[]]]]]]", "{}", "{\"a\":{}}",
      "{\"__norvuChannel\":1}", "{\"__norvuChannel\":\"1\"}", "{\"__norvuChannel\":-1.5}"};
  // Resolves the page's channel references like the shell does; the channel drops everything.
  struct Sink : core::EventChannel {
    bool send(const json::value&) override { return false; }
  };
  auto channels = [](const json::value& v) -> core::EventChannelPtr {
    if (!v.is_object()) return nullptr;
    auto* id = v.get_object().if_contains("__norvuChannel");
    if (!id || !id->is_int64()) return nullptr;
    return std::make_shared<Sink>();
  };
  for (const auto& c : commands) {
    for (const char* g : garbage) {
      std::vector<std::string> arg_sets = {g};
      std::string all_keys = "{";
      for (std::size_t i = 0; i < c.keys.size(); ++i) {
        arg_sets.push_back("{\"" + std::string(c.keys[i]) + "\":" + g + "}");
        all_keys += (i ? ",\"" : "\"") + std::string(c.keys[i]) + "\":" + g;
      }
      arg_sets.push_back(all_keys + "}");
      for (const auto& args : arg_sets) {
        SCOPED_TRACE(std::string(c.name) + " " + args);
        auto a = call(c.name, args, channels);
        ASSERT_TRUE(a.handled);
        ASSERT_TRUE(a.result) << "no answer";
        if (!*a.result) {
          EXPECT_FALSE(a.result->error().empty());
        }
        if (c.first_required && !json::parse(args).is_object()) {
          EXPECT_EQ(a.result->error(), "invalid args `" + std::string(c.first_required) +
                                           "` for command `" + c.name + "`: command " + c.name +
                                           " missing required key " + c.first_required);
        }
      }
    }
  }
}

TEST(Dispatch, RestartAppAsksTheShellAndNeverAnswers) {
  int restarts = 0, answers = 0;
  Invocation inv;
  inv.command = "restart_app";
  inv.args = json::parse("[1, {\"x\": null}]");
  inv.restart_app = [&] { ++restarts; };
  inv.respond = [&](Result<json::value>) { ++answers; };
  EXPECT_TRUE(invoke_dispatch(components(), std::move(inv)));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(answers, 0);
}

TEST(Dispatch, CaptureStatusNeverFails) {
  auto a = call("capture_status", "\"garbage\"");
  ASSERT_TRUE(a.result && *a.result);
  EXPECT_TRUE(a.result->value().is_object());
}

class ReadFileBase64 : public ::testing::Test {
 protected:
  TempDir dir{"norvu-b64"};
};

TEST_F(ReadFileBase64, ExtensionRules) {
  write_file(dir / "Photo.PNG", "abc");
  write_file(dir / ".png", "x");
  write_file(dir / "a.exe", "x");
  write_file(dir / "a.", "x");
  write_file(dir / "noext", "x");
  write_file(dir / "empty.wav", "");
  struct Case {
    std::string name;
    bool ok;
    std::string expected;
  };
  const Case cases[] = {
      {"Photo.PNG", true, "YWJj"},
      {"empty.wav", true, ""},
      {".png", false, "read_file_base64: file has no extension"},
      {"noext", false, "read_file_base64: file has no extension"},
      {"a.exe", false, "read_file_base64: extension 'exe' is not allowed"},
      {"a.", false, "read_file_base64: extension '' is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_file_base64((dir / c.name).string());
    ASSERT_EQ(r.ok(), c.ok) << (r ? "" : r.error());
    EXPECT_EQ(r ? r.value() : r.error(), c.expected);
  }
}

TEST_F(ReadFileBase64, FileNameIsTheLastRealComponent) {
  write_file(dir / "Photo.PNG", "abc");
  const std::string photo = (dir / "Photo.PNG").string();
  struct Case {
    std::string path, expected;
  };
  const Case cases[] = {
      // "." and empty segments are no components: the name is still Photo.PNG.
      {photo + "/.", "Failed to read " + photo + "/.: Not a directory"},
      {photo + "//", "Failed to read " + photo + "//: Not a directory"},
      {(dir / "x.png" / "..").string(), "read_file_base64: file has no extension"},
      {"/", "read_file_base64: file has no extension"},
      {"", "read_file_base64: file has no extension"},
      {(dir / "..png").string(), "Failed to read " + (dir / "..png").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = read_file_base64(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST_F(ReadFileBase64, BlockedLocationsOnTheCanonicalPath) {
  fs::create_directories(dir / ".ssh");
  write_file(dir / ".ssh" / "key.png", "x");
  EXPECT_EQ(read_file_base64((dir / ".ssh" / "key.png").string()).error(),
            "read_file_base64: path in blocked location");
  // A link elsewhere that resolves into a blocked folder is blocked too.
  fs::create_symlink(dir / ".ssh" / "key.png", dir / "innocent.png");
  EXPECT_EQ(read_file_base64((dir / "innocent.png").string()).error(),
            "read_file_base64: path in blocked location");
  fs::create_directories(dir / "etc-like");
  write_file(dir / "etc-like" / "ok.jpg", "hi");
  EXPECT_EQ(read_file_base64((dir / "etc-like" / "ok.jpg").string()).value(), "aGk=");
}

TEST_F(ReadFileBase64, MissingFileReportsPathAsSent) {
  std::string p = (dir / "sub" / ".." / "missing.png").string();
  EXPECT_EQ(read_file_base64(p).error(), "Failed to read " + p + ": No such file or directory");
  auto through_dispatch = call("read_file_base64", "{\"path\":" + json::serialize(json::value(p)) + "}");
  EXPECT_EQ(error_of(through_dispatch), "Failed to read " + p + ": No such file or directory");
}

TEST_F(ReadFileBase64, BinaryContentRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  write_file(dir / "all.ogg", bytes);
  auto r = read_file_base64((dir / "all.ogg").string());
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().size(), 344u);
  EXPECT_EQ(r.value().substr(0, 8), "AAECAwQF");
  EXPECT_EQ(r.value().substr(r.value().size() - 4), "/w==");
}

TEST_F(ReadFileBase64, TheChecksConcernTheFileThePathResolvesTo) {
  write_file(dir / "secret.txt", "token");
  write_file(dir / "real.jpg", "hi");
  fs::create_symlink(dir / "secret.txt", dir / "x.png");
  fs::create_symlink(dir / "real.jpg", dir / "alias.png");
  fs::create_symlink(dir / "noext", dir / "dangling.png");
  struct Case {
    std::string name, expected;
  };
  const Case cases[] = {
      {"x.png", "read_file_base64: extension 'txt' is not allowed"},
      {"alias.png", "aGk="},
      {"dangling.png", "Failed to read " + (dir / "dangling.png").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_file_base64((dir / c.name).string());
    EXPECT_EQ(r ? r.value() : r.error(), c.expected);
  }
}

TEST_F(ReadFileBase64, AFifoNeitherBlocksTheCallerNorIsRead) {
  const fs::path fifo = dir / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string p = fifo.string();
  std::atomic<bool> dispatched{false};
  Answer a;
  std::thread caller([&] {
    a = call("read_file_base64", "{\"path\":" + json::serialize(json::value(p)) + "}");
    dispatched = true;
  });
  bool returned = test::wait_until([&] { return dispatched.load(); }, std::chrono::seconds(20));
  if (!returned) {  // release a reader that waits for a writer, so the test ends
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  }
  caller.join();
  EXPECT_TRUE(returned) << "the call waited for a writer of the FIFO";
  EXPECT_EQ(error_of(a), "Failed to read " + p + ": not a regular file");
}

TEST_F(ReadFileBase64, AFileOverTheCapIsRefusedUnread) {
  const fs::path big = dir / "big.wav";
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxReadFileBytes) + 1), 0);  // sparse
    ::close(fd);
  }
  auto r = read_file_base64(big.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "read_file_base64: file is larger than the limit of 104857600 bytes");
}

TEST(StartupErrorAndStorage, FolderBasedCommands) {
  TempDir dir;
  auto none = read_backend_startup_error_in(dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none.value());
  fs::create_directories(dir / "data");
  write_file(dir / "data" / "startup_error.txt", "line 1\nline 2\n");
  EXPECT_EQ(*read_backend_startup_error_in(dir.path()).value(), "line 1\nline 2\n");
  write_file(dir / "data" / "startup_error.txt", "\xff");
  EXPECT_EQ(read_backend_startup_error_in(dir.path()).error().rfind("read startup_error.txt: ", 0), 0u);

  ::testing::internal::CaptureStderr();
  clear_webview_storage_in(dir.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a missing folder prints nothing";
  fs::create_directories(dir / kWebViewDataFolder / "x");
  ::testing::internal::CaptureStderr();
  clear_webview_storage_in(dir.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[NorvuPhone] clear_webview_storage: removed " + (dir / kWebViewDataFolder).string() + "\n");
  EXPECT_FALSE(fs::exists(dir / kWebViewDataFolder));
}

TEST(StartupErrorAndStorage, TaskCommandsAnswerThroughDispatch) {
  TempDir dir;
  ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
  auto a = call("read_backend_startup_error");
  ASSERT_TRUE(a.result && *a.result);
  EXPECT_TRUE(a.result->value().is_null());
  auto c = call("clear_webview_storage");
  ASSERT_TRUE(c.result && *c.result);
  EXPECT_TRUE(c.result->value().is_null());
}

}  // namespace
}  // namespace norvu::app
