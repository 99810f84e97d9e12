// The bridges in a real shell window over a private X display, against a page that takes its
// time over every message and a main loop that is held up for a while: what the bridges read
// for the page waits within the page's budget instead of piling up in the program's memory,
// and every message still arrives.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "app/dispatch.h"
#include "support/child_process.h"
#include "support/display_rig.h"
#include "support/fake_service.h"
#include "support/page_harness.h"
#include "support/test_env.h"
#include "support/ws_test_server.h"

namespace norvu::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The web view's page process: this process's child of that name; 0 when there is none.
int web_process() {
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) return std::stoi(entry.path().filename().string());
  }
  return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The allocator's quarantine keeps what was freed (256 MiB at most) in memory.
constexpr long kQuarantineKb = 256 * 1024;
#else
constexpr long kQuarantineKb = 0;
#endif

constexpr int kConnections = 4;
constexpr int kMessages = 12;
constexpr std::size_t kMessageBytes = std::size_t{8} << 20;
constexpr std::size_t kBodyBytes = 40'000'000;

TEST(PageBacklog, ASlowPageHoldsBackTheSocketsItReads) {
  DisplayRig rig;
  ASSERT_TRUE(rig.ok()) << rig.error();
  ScopedEnvs display_env(rig.env());
  FakeService http("bridge_http");
  ASSERT_TRUE(http.ok()) << http.logs();
  ScriptedWsServer ws([](ScriptedWsServer::Session& s) {
    const std::string message(kMessageBytes, 'a');
    boost::system::error_code ec;
    boost::beast::flat_buffer go;
    s.ws.read(go, ec);  // the page's word to begin
    s.ws.text(true);
    for (int i = 0; i < kMessages && !ec; ++i) s.ws.write(boost::asio::buffer(message), ec);
    boost::beast::flat_buffer buffer;
    while (!ec) s.ws.read(buffer, ec);  // until the page closes
  });
  const std::uint16_t port = free_port();
  ChildOptions s;
  const std::string dir = std::string(NORVU_SOURCE_DIR) + "/tests/integration/desktop";
  s.argv = {NORVU_PYTHON, "-u", dir + "/shell/dev_page_server.py", dir + "/net_bridge/pages",
            std::to_string(port), "backlog.html", "backlog.html"};
  ChildProcess server(s);
  ASSERT_TRUE(server.wait_for_out("READY", 20s)) << server.err();

  // The test's WebSocket server stands in for the backend: the bridge may send to it.
  app::Components components(ws.port(), [] { return true; });
  std::mutex marks_mutex;
  std::map<std::string, long> peaks, page_peaks;  // kB: the peak since the mark before
  auto code = shell::test_page::run_page_commands(port, [&](shell::Invocation& inv, shell::Shell&) {
    if (inv.command == "config") {
      inv.respond(json::value{{"ws_connections", kConnections},
                              {"ws_messages", kMessages},
                              {"ws_busy_ms", 100},
                              {"http_url", http.base_url() + "/bytes/" + std::to_string(kBodyBytes)},
                              {"http_busy_every", 4},
                              {"stall_ms", 2000}});
      return true;
    }
    if (inv.command == "stall") {  // holds up the main loop
      std::this_thread::sleep_for(std::chrono::milliseconds(inv.args.at("ms").to_number<int>()));
      inv.respond(json::value(nullptr));
      return true;
    }
    if (inv.command == "mark") {
      const std::string name(inv.args.at("name").as_string());
      const int page = web_process();
      {
        std::lock_guard lock(marks_mutex);
        peaks[name] = std::max(0L, status_kb(::getpid(), "VmHWM:"));
        page_peaks[name] = page == 0 ? 0 : std::max(0L, status_kb(page, "VmHWM:"));
      }
      ::malloc_trim(0);
      // A new peak: VmHWM falls back to the present size (what the allocator still keeps from
      // before given back first).
      reset_peak_memory(::getpid());
      if (page != 0) reset_peak_memory(page);
      inv.respond(json::value(nullptr));
      return true;
    }
    return app::invoke_dispatch(components, std::move(inv));
  });
  ASSERT_TRUE(code) << code.error();
  ASSERT_EQ(code.value(), 0) << "the page did not finish: " << server.out() << server.err();
  ASSERT_TRUE(server.wait_for_out("RESULT backlog", 5s));
  json::value r = shell::test_page::page_result(server.out(), "backlog");
  ASSERT_TRUE(r.is_object());

  for (const auto& connection : r.at("ws").as_array()) {
    EXPECT_EQ(connection.at("texts"), json::value(kMessages)) << json::serialize(connection);
    EXPECT_EQ(connection.at("bytes").to_number<std::size_t>(), kMessages * kMessageBytes);
  }
  EXPECT_EQ(r.at("http").at("last"), json::value("end"));
  EXPECT_EQ(r.at("http").at("bytes").to_number<std::size_t>(), kBodyBytes);

  for (const auto* p : {&peaks, &page_peaks})
    std::printf("peak memory (VmHWM) of the %s: before %ld MiB, WebSocket messages %ld MiB, "
                "request body %ld MiB\n", p == &peaks ? "program" : "page's process",
                p->at("start") / 1024, p->at("ws") / 1024, p->at("http") / 1024);
  // Without the budget every message of every connection is queued for the program's main
  // loop and the web view at once: hundreds of megabytes more. (The page's process is not
  // bounded so: what it is sent it runs, and its garbage waits for its collector.)
  // (Without it, on this machine: 670 MiB more for the messages, 250 MiB for the body.)
  const std::pair<const char*, long> bounds_kb[] = {{"ws", 256 * 1024}, {"http", 128 * 1024}};
  for (const auto& [phase, bound_kb] : bounds_kb) {
    SCOPED_TRACE(phase);
    EXPECT_LT(peaks.at(phase) - peaks.at("start"), bound_kb + kQuarantineKb)
        << "the messages for the page piled up";
  }
}

}  // namespace
}  // namespace norvu::test
