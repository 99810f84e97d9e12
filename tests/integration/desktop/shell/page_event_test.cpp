// A second start's arguments reach the page of window "main": every sign-in callback link, in
// argument order and exactly as given, up to 8192 bytes; nothing else.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "shell/deeplink.h"
#include "shell/embedded.h"
#include "shell/shell.h"
#include "support/display_rig.h"
#include "support/test_env.h"
#include "support/page_harness.h"

namespace norvu::shell {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

TEST(DeepLinkPage, SecondStartLinksReachThePage) {
  test::DisplayRig rig;
  ASSERT_TRUE(rig.ok()) << rig.error();
  test::ScopedEnvs display_env(rig.env());
  const std::uint16_t port = test::free_port();
  test::ChildOptions s;
  const std::string src = NORVU_SOURCE_DIR;
  s.argv = {NORVU_PYTHON, "-u", src + "/tests/integration/desktop/shell/dev_page_server.py",
            src + "/tests/integration/desktop/shell/pages", std::to_string(port),
            "deeplink.html", "deeplink.html"};
  test::ChildProcess server(s);
  ASSERT_TRUE(server.wait_for_out("READY", 20s)) << server.err();

  const std::string base = "norvu-phone://auth/callback?code=";
  const std::string first = base + "one&state=s";
  const std::string second = "NORVU-PHONE://auth/callback?code=two";
  const std::string at_limit = base + std::string(8192 - base.size(), 'x');
  const std::string over_limit = base + std::string(8193 - base.size(), 'y');
  const std::vector<std::string> args = {"/opt/norvu_phone", first, "norvu-phone://auth/other",
                                         over_limit, second, "not a link", at_limit};
  auto code = test_page::run_page_commands(port, [&](Invocation& inv, Shell& shell) {
    if (inv.command != "second_start") return false;
    inv.respond(json::value(nullptr));
    on_second_instance(shell, args, "/");
    return true;
  });
  ASSERT_TRUE(code) << code.error();
  ASSERT_EQ(code.value(), 0) << "the page did not finish";

  ASSERT_TRUE(server.wait_for_out("RESULT deeplink", 5s));
  json::value r = test_page::page_result(server.out(), "deeplink");
  ASSERT_TRUE(r.is_object());
  const auto& links = r.at("links").as_array();
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0], json::value(first));
  EXPECT_EQ(links[1], json::value(second)) << "the argument's own text, not a normalised one";
  EXPECT_EQ(links[2], json::value(at_limit));
}

}  // namespace
}  // namespace norvu::shell
