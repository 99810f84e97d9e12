// The service's start, its settings across restarts, its store, and its exit.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>

#include "integration/backend/frame/backend_process.h"

namespace norvu::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

json::object settings_of(BackendProcess& b) {
  auto res = b.get("/settings");
  EXPECT_EQ(res.status, 200) << res.body;
  return json::parse(res.body).as_object();
}

TEST(Lifecycle, SettingsPersistAcrossRestartAndTheStoreWins) {
  TempDir tmp;
  auto data = tmp / "data";
  fs::create_directories(data);
  write_file(data / "app_settings.json", R"({"theme": "light", "mic_device_label": "Headset"})");
  BackendProcess::Options o;
  // The desktop session's locale list, as every Linux session sets it: not the setting.
  o.env["LANGUAGE"] = "en_US:en";
  {
    BackendProcess b(o, &data);
    auto s = settings_of(b);
    EXPECT_EQ(s["language"], "system");
    EXPECT_EQ(s["theme"], "light");  // settings file over the default
    EXPECT_EQ(s["mic_device_label"], "Headset");
    std::vector<std::string> keys;
    for (auto& kv : s) keys.emplace_back(kv.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"language", "theme", "mic_device_id", "mic_device_label",
                                        "recap_aec_enabled", "recap_headset_mode"}));

    auto res = b.request(
        "PATCH", "/settings",
        R"({"language": "en", "theme": "system", "mic_device_id": "dev-\u00e9", "recap_headset_mode": true})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(
        res.body,
        R"({"updated":{"language":"en","theme":"system","mic_device_id":"dev-é","recap_headset_mode":true},"success":true})");
    EXPECT_EQ(b.stop(SIGTERM), 143);
  }
  auto rows = read_rows(data / "zeph.db");
  EXPECT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows["language"], "\"en\"");
  EXPECT_EQ(rows["mic_device_id"], "\"dev-\\u00e9\"");
  EXPECT_EQ(rows["recap_headset_mode"], "true");
  EXPECT_EQ(rows["recap_aec_enabled"], "true");
  {
    BackendProcess b(o, &data);
    auto s = settings_of(b);
    EXPECT_EQ(s["language"], "en");   // the user's choice, from the store
    EXPECT_EQ(s["theme"], "system");  // the store over the settings file
    EXPECT_EQ(s["mic_device_id"], "dev-\xc3\xa9");
    EXPECT_EQ(s["recap_headset_mode"], true);
  }
}

TEST(Lifecycle, PatchOnlyWritesWhatItApplies) {
  BackendProcess b;
  auto db = b.data_dir() / "zeph.db";
  auto res = b.request("PATCH", "/settings", R"({"language": "de"})");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"updated":{},"success":true})");
  EXPECT_TRUE(read_rows(db).empty());
  res = b.request("PATCH", "/settings",
                  R"({"theme": null, "unknown": 1, "recap_aec_enabled": false})");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"updated":{"recap_aec_enabled":false},"success":true})");
  auto rows = read_rows(db);
  EXPECT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows["recap_aec_enabled"], "false");
  EXPECT_EQ(rows["theme"], "\"dark\"");
  EXPECT_EQ(settings_of(b)["recap_aec_enabled"], false);
}

TEST(Lifecycle, FailedSaveAnswers500AndKeepsTheValuesInMemory) {
  BackendProcess b;
  // Another writer breaks the table under the running service.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((b.data_dir() / "zeph.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE appsetting", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto res = b.request("PATCH", "/settings", R"({"theme": "light"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"detail":"Internal Server Error"})");
  EXPECT_EQ(settings_of(b)["theme"], "light");
  EXPECT_TRUE(b.proc().wait_for_err("no such table", 5s)) << b.err();
  EXPECT_TRUE(b.proc().running());
}

// GET /settings before and after each change: an answer read before a PATCH never outlives it,
// whether the save succeeds, applies nothing or fails.
TEST(Lifecycle, GetAfterPatchShowsTheValuesInMemory) {
  BackendProcess b;
  EXPECT_EQ(settings_of(b)["theme"], "dark");
  ASSERT_EQ(b.request("PATCH", "/settings", R"({"theme": "light"})").status, 200);
  EXPECT_EQ(settings_of(b)["theme"], "light");
  ASSERT_EQ(b.request("PATCH", "/settings", R"({"theme": "sepia"})").status, 200);  // not accepted
  EXPECT_EQ(settings_of(b)["theme"], "light");
  EXPECT_EQ(settings_of(b)["mic_device_label"], "");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((b.data_dir() / "zeph.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE appsetting", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(b.request("PATCH", "/settings", R"({"mic_device_label": "Desk mic"})").status, 500);
  EXPECT_EQ(settings_of(b)["mic_device_label"], "Desk mic");
}

TEST(Lifecycle, StoredRowsAreAppliedByTheirRules) {
  TempDir tmp;
  auto data = tmp / "data";
  write_rows(data / "zeph.db", {{"theme", "\"purple\""},
                                {"recap_headset_mode", "yes please"},
                                {"recap_aec_enabled", "0"},
                                {"mic_device_label", "42"},
                                {"active_org_id", "org-1"}});
  BackendProcess b({}, &data);
  auto s = settings_of(b);
  EXPECT_EQ(s["theme"], "dark");             // not an accepted value: unchanged
  EXPECT_EQ(s["recap_headset_mode"], true);  // non-JSON, non-empty text: true
  EXPECT_EQ(s["recap_aec_enabled"], false);  // JSON 0: false
  EXPECT_EQ(s["mic_device_label"], "");      // a number is not a text: ignored
}

TEST(Lifecycle, EmptyStoreLeavesFileAndEnvironmentInForce) {
  TempDir tmp;
  auto data = tmp / "data";
  write_rows(data / "zeph.db", {});
  write_file(data / "app_settings.json", R"({"theme": "light"})");
  BackendProcess::Options o;
  o.env["recap_aec_enabled"] = "no";  // any letter case
  BackendProcess b(o, &data);
  auto s = settings_of(b);
  EXPECT_EQ(s["theme"], "light");
  EXPECT_EQ(s["recap_aec_enabled"], false);
}

TEST(Lifecycle, LegacyDatabaseIsRenamedOnlyWhenAlone) {
  {
    TempDir tmp;
    auto data = tmp / "data";
    write_rows(data / "talon.db", {{"language", "\"fr\""}});
    BackendProcess b({}, &data);
    EXPECT_EQ(settings_of(b)["language"], "fr");
    EXPECT_FALSE(fs::exists(data / "talon.db"));
    EXPECT_EQ(read_rows(data / "zeph.db")["language"], "\"fr\"");
  }
  {
    TempDir tmp;
    auto data = tmp / "data";
    write_rows(data / "talon.db", {{"language", "\"fr\""}});
    write_rows(data / "zeph.db", {{"language", "\"en\""}});
    BackendProcess b({}, &data);
    EXPECT_EQ(settings_of(b)["language"], "en");
    EXPECT_EQ(read_rows(data / "talon.db")["language"], "\"fr\"");
  }
}

TEST(Lifecycle, UnopenableDatabaseWritesStartupErrorAndNeverListens) {
  TempDir tmp;
  auto data = tmp / "data";
  fs::create_directories(data / "zeph.db");  // a folder where the file should be
  BackendProcess::Options o;
  o.wait = false;
  BackendProcess b(o, &data);
  auto status = b.proc().wait(15s);
  ASSERT_TRUE(status) << b.err();
  EXPECT_NE(*status, 0);
  EXPECT_FALSE(port_accepts(b.port()));
  ASSERT_TRUE(fs::exists(data / "startup_error.txt"));
  auto text = read_file(data / "startup_error.txt");
  EXPECT_NE(text.find(": "), std::string::npos);
  EXPECT_NE(text.find("\n\n"), std::string::npos) << text;
  auto err = b.final_err();
  EXPECT_NE(err.find("CRITICAL | "), std::string::npos);
  EXPECT_NE(err.find("Startup failed during DB/migration init: "), std::string::npos) << err;

  // A later successful start removes the file.
  fs::remove_all(data / "zeph.db");
  o.wait = true;
  BackendProcess again(o, &data);
  EXPECT_EQ(again.get("/").status, 200) << again.err();
  EXPECT_FALSE(fs::exists(data / "startup_error.txt"));
}

TEST(Lifecycle, SignalsEndWithTheirStatusAfterTheCriticalLine) {
  struct Case {
    int sig;
    int status;
    const char* line;
  };
  for (auto c : {Case{SIGINT, 130, "Received signal 2 (SIGINT) \u2014 exiting"},
                 Case{SIGTERM, 143, "Received signal 15 (SIGTERM) \u2014 exiting"}}) {
    SCOPED_TRACE(c.line);
    BackendProcess b;
    ASSERT_EQ(b.get("/").status, 200);
    EXPECT_EQ(b.stop(c.sig), c.status);
    auto err = b.final_err();
    auto pos = err.find(c.line);
    ASSERT_NE(pos, std::string::npos) << err;
    EXPECT_NE(err.rfind("CRITICAL | zeph.crash:", pos), std::string::npos);
  }
}

TEST(Lifecycle, StartLinesInOrderAndDeferredSteps) {
  BackendProcess b;
  ASSERT_TRUE(b.proc().wait_for_err("Deferred initialization complete", 10s)) << b.err();
  auto err = b.err();
  std::vector<std::string> in_order = {
      "| INFO     | zeph.lifespan:lifespan_start:",
      "Starting Ostrel v1.0.0",
      "Config: NORVU_PHONE_DEV_MODE=false, NORVU_BACKEND_URL=",
      "OPENAI_API_KEY=empty, env_file=none",
      "Core init done \u2014 serving requests, deferring remaining init",
      "| DEBUG    | zeph.lifespan:step:",
      "deferred[step]: enter supabase_jwt_refresh",
      "deferred[step]: exit supabase_jwt_refresh",
      "deferred[step]: enter org_id",
      "deferred[step]: exit org_id",
      "deferred[step]: enter token_refresh_loop",
      "deferred[step]: exit token_refresh_loop",
      "deferred[step]: enter wake_detection_loop",
      "deferred[step]: exit wake_detection_loop",
      "Deferred initialization complete",
  };
  std::size_t pos = 0;
  for (auto& s : in_order) {
    SCOPED_TRACE(s);
    auto at = err.find(s, pos);
    ASSERT_NE(at, std::string::npos) << err;
    pos = at;
  }
  // The line shape: "YYYY-MM-DD HH:MM:SS.mmm | LEVEL    | module:function:line - message".
  auto first = err.substr(0, err.find('\n'));
  ASSERT_GT(first.size(), 26u);
  EXPECT_EQ(first[4], '-');
  EXPECT_EQ(first[10], ' ');
  EXPECT_EQ(first[19], '.');
  EXPECT_EQ(first.substr(23, 3), " | ");
}

TEST(Lifecycle, OpenAiKeyWarningOnlyOutsideDevMode) {
  const std::string warning = "OPENAI_API_KEY present in prod env \u2014 IGNORED for privacy.";
  {
    BackendProcess::Options o;
    o.env["OPENAI_API_KEY"] = "sk-test";
    BackendProcess b(o);
    ASSERT_TRUE(b.proc().wait_for_err("Core init done", 10s));
    EXPECT_NE(b.err().find("| WARNING  | zeph.lifespan:lifespan_start:"), std::string::npos)
        << b.err();
    EXPECT_NE(b.err().find(warning), std::string::npos);
    EXPECT_NE(b.err().find("OPENAI_API_KEY=set"), std::string::npos);
    EXPECT_EQ(b.err().find("sk-test"), std::string::npos);
  }
  {
    BackendProcess::Options o;
    o.env["OPENAI_API_KEY"] = "sk-test";
    o.env["NORVU_PHONE_DEV_MODE"] = "1";
    BackendProcess b(o);
    ASSERT_TRUE(b.proc().wait_for_err("Core init done", 10s));
    EXPECT_EQ(b.err().find(warning), std::string::npos);
    EXPECT_NE(b.err().find("Config: NORVU_PHONE_DEV_MODE=true"), std::string::npos);
  }
}

TEST(Lifecycle, LogLevelAndFaultLog) {
  BackendProcess::Options o;
  o.env["NORVU_PHONE_LOG_LEVEL"] = "warning";
  BackendProcess b(o);
  ASSERT_EQ(b.get("/").status, 200);
  EXPECT_TRUE(fs::exists(b.data_dir() / "logs" / "faulthandler.log"));
  EXPECT_EQ(b.stop(SIGINT), 130);
  auto err = b.final_err();
  EXPECT_EQ(err.find("Starting Ostrel"), std::string::npos) << err;
  EXPECT_NE(err.find("Received signal 2"), std::string::npos);
}

// The mode bits of a file or folder (0 when it is missing).
unsigned mode_of(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return ec ? 0u : static_cast<unsigned>(st.permissions()) & 0777u;
}

TEST(Lifecycle, DataAndStoreAreForTheirOwnerAlone) {
  // A fresh start, and one over folders and files that an earlier version left readable to all.
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "left by an earlier version" : "fresh");
    TempDir tmp;
    auto data = tmp / "data";
    if (earlier) {
      write_rows(data / "zeph.db", {{"theme", "\"light\""}});
      write_file(data / "zeph.db-wal", "");
      write_file(data / "logs" / "faulthandler.log", "old\n");
      for (auto& p : {data, data / "logs"}) fs::permissions(p, fs::perms(0755));
      for (auto& p : {data / "zeph.db", data / "zeph.db-wal", data / "logs" / "faulthandler.log"})
        fs::permissions(p, fs::perms(0644));
    }
    BackendProcess b({}, &data);
    ASSERT_TRUE(b.proc().running()) << b.err();
    ASSERT_EQ(b.request("PATCH", "/settings", R"({"theme":"dark"})").status, 200);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "logs"), 0700u);
    EXPECT_EQ(mode_of(data / "logs" / "faulthandler.log"), 0600u);
    for (const char* name : {"zeph.db", "zeph.db-wal", "zeph.db-shm"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(mode_of(data / name), 0600u);  // the journal files exist while the store is open
    }
    if (earlier) {
      EXPECT_EQ(read_file(data / "logs" / "faulthandler.log").rfind("old\n", 0), 0u);
    }
  }
}

TEST(Lifecycle, FatalSignalWritesEveryThreadsStack) {
  BackendProcess b;
  ASSERT_EQ(b.get("/").status, 200);
  auto status = b.stop(SIGSEGV);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGSEGV);
  auto log = read_file(b.data_dir() / "logs" / "faulthandler.log");
  EXPECT_NE(log.find("Fatal signal 11 (Segmentation fault)"), std::string::npos) << log;
  EXPECT_NE(log.find("(crashed) (most recent call first):"), std::string::npos) << log;
  // The log writer and the store's workers answer too.
  std::size_t threads = 0;
  for (auto p = log.find("\nThread "); p != std::string::npos; p = log.find("\nThread ", p + 1))
    ++threads;
  EXPECT_GE(threads, 3u) << log;
}

TEST(Lifecycle, BadSettingsStopTheLoadNamingTheKey) {
  struct Case {
    const char* key;
    const char* value;
  };
  for (auto c : {Case{"BACKEND_PORT", "eighty"}, Case{"RECAP_AEC_ENABLED", "maybe"},
                 Case{"norvu_phone_dev_mode", "sometimes"}}) {
    SCOPED_TRACE(c.key);
    BackendProcess::Options o;
    o.wait = false;
    o.env[c.key] = c.value;
    BackendProcess b(o);
    auto status = b.proc().wait(15s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    std::string upper = c.key;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    auto err = b.final_err();
    EXPECT_NE(err.find(upper), std::string::npos) << err;
    EXPECT_NE(err.find(c.value), std::string::npos) << err;
    EXPECT_FALSE(port_accepts(b.port()));
  }
}

TEST(Lifecycle, HostAndPortArgumentsOverrideTheSettings) {
  BackendProcess::Options o;
  o.env["BACKEND_PORT"] = "1";  // overridden by --port
  o.env["BACKEND_HOST"] = "0.0.0.0";
  o.args = {"--host", "127.0.0.1"};
  BackendProcess b(o);
  EXPECT_EQ(b.get("/").status, 200) << b.err();
}

TEST(Lifecycle, PortInUseEndsTheProcessWithAnError) {
  BackendProcess first;
  ASSERT_EQ(first.get("/").status, 200);
  BackendProcess::Options o;
  o.wait = false;
  o.args = {"--port", std::to_string(first.port())};  // the later --port wins
  BackendProcess second(o);
  auto status = second.proc().wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  auto err = second.final_err();
  EXPECT_NE(err.find("| ERROR    | zeph.service:"), std::string::npos) << err;
  EXPECT_NE(err.find("Could not serve on 127.0.0.1:" + std::to_string(first.port())),
            std::string::npos);
  EXPECT_EQ(first.get("/").status, 200);
}

TEST(Lifecycle, EnvFileIsReadAndEnvironmentWins) {
  TempDir tmp;
  write_file(tmp / "user.env",
             "# comment\nTHEME=light\nlanguage = \"fr\"\nMIC_DEVICE_LABEL='Desk mic' \n");
  BackendProcess::Options o;
  o.env["NORVU_PHONE_ENV_FILE"] = (tmp / "user.env").string();
  o.env["theme"] = "system";
  o.env["LANGUAGE"] = "en_US:en";  // the desktop session's locale list
  BackendProcess b(o);
  auto s = settings_of(b);
  EXPECT_EQ(s["theme"], "system");
  EXPECT_EQ(s["language"], "fr");  // the env file's, not the session's
  EXPECT_EQ(s["mic_device_label"], "Desk mic");
  EXPECT_TRUE(b.proc().wait_for_err("env_file=" + (tmp / "user.env").string(), 5s)) << b.err();
}

}  // namespace
}  // namespace norvu::test
