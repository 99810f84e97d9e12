// The program started with a link of its own scheme keeps it as the deep-link facility's
// current URL: the page reads it with window.__NORVU__.deepLink.getCurrent(); any other start
// reads null. The page is the development page, which debug builds load.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "integration/desktop/shell/program_folders.h"
#include "integration/desktop/shell/sni_watcher.h"
#include "support/page_harness.h"
#include "support/port_lock.h"

namespace norvu::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(StartLink, ThePageReadsTheLinkTheProgramWasStartedWith) {
  if (!core::kDebugBuild) GTEST_SKIP() << "only debug builds load the development page";
  FixedPortsLock ports_lock(fixed_ports(), 150s);
  ASSERT_TRUE(ports_lock.ok()) << ports_lock.error();
  DisplayRig rig;
  ASSERT_TRUE(rig.ok()) << rig.error();
  SniWatcher watcher(rig.bus_address());
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  ChildOptions s;
  const std::string dir = std::string(NORVU_SOURCE_DIR) + "/tests/integration/desktop/shell";
  s.argv = {NORVU_PYTHON, "-u", dir + "/dev_page_server.py", dir + "/pages", "5173",
            "start_link.html", "start_link.html"};
  ChildProcess page_server(s);
  ASSERT_TRUE(page_server.wait_for_out("READY", 20s)) << page_server.err();

  const std::string link = "norvu-phone://auth/callback?code=c&state=s";
  struct Case {
    std::vector<std::string> args;
    json::value current;
  };
  const Case cases[] = {
      {{link}, json::array{json::value(link)}},
      {{}, nullptr},
      {{"https://example.org/auth/callback?code=c"}, nullptr},
  };
  std::size_t results = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no argument" : c.args.front());
    ProgramFolders f;
    ChildProcess app(f.options(rig, c.args));
    ++results;
    ASSERT_TRUE(wait_until(
        [&] { return count_of(page_server.out(), "RESULT start_link ") >= results; }, 60s))
        << app.err();
    json::value r = norvu::shell::test_page::page_result(page_server.out(), "start_link");
    EXPECT_EQ(r, json::value(json::object{{"value", c.current}})) << json::serialize(r);
    auto window = rig.wait_for_window(app.pid(), 30s);
    ASSERT_TRUE(window) << app.err();
    ASSERT_TRUE(rig.request_close(*window));
    EXPECT_EQ(app.wait(30s), 0) << app.err();
  }
}

}  // namespace
}  // namespace norvu::test
