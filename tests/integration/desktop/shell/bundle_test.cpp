// The installed bundle under a private X display and session bus: window "main" shows the
// page, the packaged backend answers on its port, a page on the development address calls the
// simple commands through window.__NORVU__, restart_app starts a new run, and closing the
// window ends the program with status 0 and its backend with it.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/product.h"
#include "integration/desktop/shell/backend_child.h"
#include "support/child_process.h"
#include "support/display_rig.h"
#include "support/http_client.h"
#include "support/page_harness.h"
#include "support/port_lock.h"
#include "support/test_env.h"

namespace norvu::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::uint16_t kBackendPort = 18741;
constexpr std::uint16_t kDevPort = 5173;

TEST(InstalledBundle, ShowsPageAnswersCommandsAndEndsWithItsBackend) {
  // The installed program uses the fixed ports: wait for every other run on this machine that
  // uses them (other presets, other checkouts) instead of skipping.
  std::vector<std::uint16_t> ports{kBackendPort};
  if (core::kDebugBuild) ports.push_back(kDevPort);
  FixedPortsLock ports_lock(ports, 150s);
  ASSERT_TRUE(ports_lock.ok()) << ports_lock.error();
  DisplayRig rig;
  ASSERT_TRUE(rig.ok()) << rig.error();
  TempDir dir{"norvu-bundle"};
  const fs::path bundle = dir / "bundle";

  ChildOptions install_opts;
  install_opts.argv = {"/usr/bin/env", "cmake", "--install", NORVU_BINARY_DIR, "--prefix", bundle.string()};
  auto install = run_program(install_opts, 120s);
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  ASSERT_TRUE(fs::exists(bundle / "norvu_phone"));
  ASSERT_TRUE(fs::exists(bundle / "bundled-resources" / "backend" / "main" / "main"));
  ASSERT_TRUE(fs::is_directory(bundle / "bundled-resources" / "data"));
  const std::string tmpl = read_file(bundle / "bundled-resources" / ".env.electron");
  for (const char* key : {"NORVU_CLIENT_ID=", "NORVU_OAUTH_URL=", "NORVU_BACKEND_URL=",
                          "NORVU_SUPABASE_URL=", "NORVU_SUPABASE_ANON_KEY=", "NORVU_PHONE_DEV_MODE="})
    EXPECT_NE(tmpl.find(key), std::string::npos) << key;

  std::unique_ptr<ChildProcess> page_server;
  if (core::kDebugBuild) {
    ChildOptions s;
    s.argv = {NORVU_PYTHON, "-u", std::string(NORVU_SOURCE_DIR) + "/tests/integration/desktop/shell/dev_page_server.py",
              std::string(NORVU_SOURCE_DIR) + "/tests/integration/desktop/shell/pages"};
    page_server = std::make_unique<ChildProcess>(s);
    ASSERT_TRUE(page_server->wait_for_out("READY", 20s)) << page_server->err();
  }

  fs::create_directories(dir / "home");
  ChildOptions o;
  o.argv = {(bundle / "norvu_phone").string()};
  o.env = rig.env();
  o.env["HOME"] = (dir / "home").string();
  o.env["XDG_DATA_HOME"] = (dir / "data").string();
  // The scheme handler and the single-instance socket stay in this test's folders.
  o.env["XDG_CONFIG_HOME"] = (dir / "config").string();
  fs::create_directories(dir / "run");
  o.env["XDG_RUNTIME_DIR"] = (dir / "run").string();
  o.env["NORVU_PHONE_RESOURCE_DIR"] = std::nullopt;
  o.cwd = dir.path().string();  // no backend folder here: only the packaged path can start it
  ChildProcess app(o);
  const fs::path app_data = dir / "data" / "com.norvu.phone";

  ASSERT_TRUE(rig.wait_for_window(app.pid(), 60s)) << app.err();
  std::string first_token;
  if (core::kDebugBuild) {
    ASSERT_TRUE(page_server->wait_for_out("RESULT first", 60s)) << app.err();
    json::value r = norvu::shell::test_page::page_result(page_server->out(), "first");
    SCOPED_TRACE(json::serialize(r));
    auto ok_value = [&](const char* key) { return r.at(key).at("value"); };
    EXPECT_EQ(r.at("contract"), json::value(true));
    EXPECT_EQ(ok_value("get_app_version"), json::value("5.4.0"));
    EXPECT_EQ(ok_value("get_backend_url"), json::value("http://127.0.0.1:18741"));
    EXPECT_EQ(ok_value("get_platform"), json::value("linux"));
    first_token = std::string(ok_value("get_backend_token").as_string());
    EXPECT_TRUE(std::regex_match(first_token, std::regex("[0-9a-f]{64}")));
    EXPECT_TRUE(ok_value("read_backend_startup_error").is_null());
    EXPECT_TRUE(r.at("clear_webview_storage").at("ok").as_bool());
    EXPECT_EQ(r.at("read_file_png").at("error"),
              json::value("Failed to read /__norvu_missing__.png: No such file or directory"));
    EXPECT_EQ(r.at("read_file_exe").at("error"), json::value("read_file_base64: extension 'exe' is not allowed"));
    EXPECT_EQ(r.at("read_file_no_path").at("error"),
              json::value("invalid args `path` for command `read_file_base64`: command read_file_base64 "
                          "missing required key path"));
    EXPECT_EQ(std::string(r.at("ws_send_negative").at("error").as_string()).rfind(
                  "invalid args `id` for command `ws_send`: ", 0), 0u);
    EXPECT_EQ(r.at("unknown").at("error"), json::value("Command GET_PLATFORM not found"));
    const auto& picker = r.at("picker");
    EXPECT_EQ(picker.at("enabled_cursor"), json::value("crosshair"));
    EXPECT_EQ(picker.at("first_click_reached"), json::value(0)) << "the picked click was not swallowed";
    EXPECT_EQ(picker.at("after_cursor"), json::value(""));
    EXPECT_EQ(picker.at("after_elements").as_int64() + 2, picker.at("elements").as_int64())
        << "overlay and label stay after the pick";
    EXPECT_EQ(picker.at("second_click_reached"), json::value(1));

    // restart_app: a new run loads the page again with a new token.
    ASSERT_TRUE(page_server->wait_for_out("RESULT second", 60s)) << app.err();
    json::value second = norvu::shell::test_page::page_result(page_server->out(), "second");
    EXPECT_NE(second.at("token"), json::value(first_token)) << "a new run makes a new token";
    EXPECT_TRUE(std::regex_match(std::string(second.at("token").as_string()), std::regex("[0-9a-f]{64}")));
  }

  // The window now shows the embedded page (the development page navigates to it).
  long colours = 0;
  wait_until(
      [&] {
        if (!rig.screenshot((dir / "shot.png").string())) return false;
        colours = DisplayRig::count_colours((dir / "shot.png").string());
        return colours > 2;
      },
      30s);
  EXPECT_GT(colours, 2) << "the screen stayed blank";

  // The packaged backend answers on its port.
  auto backend_pid = last_backend_pid(app_data / "backend-startup.log");
  ASSERT_TRUE(backend_pid) << read_file(app_data / "backend-startup.log");
  ASSERT_TRUE(wait_for_port(kBackendPort, 60s)) << app.err();
  auto live = http_get(kBackendPort, "/");
  EXPECT_NE(live.status, 0) << live.error;

  auto window = rig.wait_for_window(app.pid(), 30s);
  ASSERT_TRUE(window);
  ASSERT_TRUE(rig.request_close(*window));
  auto status = app.wait(30s);
  ASSERT_TRUE(status) << "closing the window did not end the program";
  EXPECT_EQ(*status, 0) << app.err();
  EXPECT_TRUE(wait_until([&] { return process_gone(*backend_pid); }, 10s)) << "the backend outlived the program";

  // The start-up logs never hold the token.
  for (const char* log : {"backend-startup.log", "backend-startup.prev.log"}) {
    std::string text = fs::exists(app_data / log) ? read_file(app_data / log) : "";
    if (!first_token.empty()) {
      EXPECT_EQ(text.find(first_token), std::string::npos) << log;
    }
    EXPECT_EQ(text.find("NORVU_PHONE_BACKEND_TOKEN"), std::string::npos) << log;
  }
  if (core::kDebugBuild) {
    // After the restart, the previous log ends with the second launch's header.
    std::string prev = read_file(app_data / "backend-startup.prev.log");
    auto header = prev.rfind("\n=== Norvu Phone launch ===\n");
    ASSERT_NE(header, std::string::npos) << prev;
    EXPECT_NE(prev.find("port=18741\n\n", header), std::string::npos) << prev;
    EXPECT_EQ(read_file(app_data / "backend-startup.log").find("=== Norvu Phone launch ==="), std::string::npos);
  }
}

}  // namespace
}  // namespace norvu::test
