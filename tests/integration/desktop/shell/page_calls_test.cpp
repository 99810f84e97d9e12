// Pages in a real shell window over a private X display: calls whose texts hold what
// JSON.stringify writes for a lone UTF-16 surrogate are answered like any other, and the element
// picker names the element it picked by the selector the embedding window gets.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>

#include "shell/shell.h"
#include "support/child_process.h"
#include "support/display_rig.h"
#include "support/page_harness.h"
#include "support/test_env.h"

namespace norvu::shell {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Serves `page` from the shell tests' pages and runs it in a shell that answers "echo" with its
// "value"; returns what the page posted as result `name`.
json::value run_page_for(const char* page, const std::string& name,
                         const std::vector<std::string_view>& more_scripts = {}) {
  test::DisplayRig rig;
  EXPECT_TRUE(rig.ok()) << rig.error();
  if (!rig.ok()) return nullptr;
  test::ScopedEnvs display_env(rig.env());
  const std::uint16_t port = test::free_port();
  test::ChildOptions s;
  const std::string dir = std::string(NORVU_SOURCE_DIR) + "/tests/integration/desktop/shell";
  s.argv = {NORVU_PYTHON, "-u", dir + "/dev_page_server.py", dir + "/pages", std::to_string(port),
            page, page};
  test::ChildProcess server(s);
  EXPECT_TRUE(server.wait_for_out("READY", 20s)) << server.err();
  auto code = test_page::run_page_commands(
      port,
      [](Invocation& inv, Shell&) {
        if (inv.command != "echo") return false;
        const auto* value = inv.args.is_object() ? inv.args.as_object().if_contains("value") : nullptr;
        inv.respond(value ? *value : json::value(nullptr));
        return true;
      },
      more_scripts);
  EXPECT_TRUE(code) << code.error();
  EXPECT_EQ(code ? code.value() : -1, 0) << "the page did not finish";
  EXPECT_TRUE(server.wait_for_out("RESULT " + name, 5s));
  return test_page::page_result(server.out(), name);
}

TEST(PageCalls, LoneSurrogatesAreReadAsReplacementCharacters) {
  json::value r = run_page_for("odd_text_calls.html", "odd");
  ASSERT_TRUE(r.is_object());
  SCOPED_TRACE(json::serialize(r));
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* key;
    json::value value;  // what the echo answers
  } cases[] = {
      {"lone_low", json::value(fffd)},
      {"lone_high", json::value("a" + fffd + "b")},
      {"high_high", json::value(fffd + fffd)},
      {"reversed", json::value(fffd + fffd)},
      {"pair", json::value("\xF0\x9F\x98\x80")},
      {"in_key", json::value(json::object{{"k" + fffd, 1}})},
      {"backslash_u", json::value("\\udc00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto& outcome = r.at(c.key).as_object();
    ASSERT_FALSE(outcome.contains("hung")) << "the call was never answered";
    EXPECT_EQ(outcome.at("ok"), json::value(true));
    EXPECT_EQ(outcome.at("value"), c.value);
  }
  const auto& in_name = r.at("in_name").as_object();
  ASSERT_FALSE(in_name.contains("hung")) << "the call was never answered";
  EXPECT_EQ(in_name.at("ok"), json::value(false));
  EXPECT_EQ(in_name.at("error"), json::value("Command echo" + fffd + " not found"));
}

TEST(ElementPicker, ThePickedElementsSelector) {
  json::value r = run_page_for("picker.html", "picker", {"element_picker.js"});
  ASSERT_TRUE(r.is_object());
  SCOPED_TRACE(json::serialize(r));
  struct Case {
    const char* key;
    const char* selector;
  } cases[] = {
      {"id_alone", "#x"},
      {"list_item", "#list > li.a.c:nth-child(3)"},
      {"body", ""},
      {"only_child", "section:nth-child(3) > p:nth-child(1) > em"},
      {"first_three_short", "section:nth-child(3) > span.one.two.three:nth-child(3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(r.at(c.key).is_object()) << "no pick was reported";
    const auto& pick = r.at(c.key).as_object();
    EXPECT_EQ(pick.at("type"), json::value("zeph-element-selected"));
    EXPECT_EQ(pick.at("origin"), json::value("*"));
    EXPECT_EQ(pick.at("selector"), json::value(c.selector));
  }
  EXPECT_EQ(r.at("list_item").at("classes"), json::parse(R"(["a","_b","c"])"));
  EXPECT_EQ(r.at("body").at("tagName"), json::value("body"));
}

}  // namespace
}  // namespace norvu::shell
