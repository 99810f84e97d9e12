// The main log's lines: every value formatted into a line is escaped by the logging layer,
// whatever its type, so that no value from outside ends the line or forges another; the
// format and the service's own text (a trace) stay as written.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "unit/backend/signin/signin_test_util.h"
#include "zeph/base/log.h"

namespace {

using namespace std::string_literals;
using zeph::ServiceText;

TEST(LogLines, EveryValueIsEscapedAndTheServicesOwnTextIsNot) {
  const std::string forged = "bye\nINJECT\r\0x"s;
  const std::string_view view = "a\nb";
  const char* c_string = "c\r";
  char array[] = "d\n";
  const std::string separators = "\u2028|\u0085|\x7f|\x1b[31m";
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string line;  // the level, " | " and the message
  };
  const std::vector<Case> cases = {
      {"a text", [&] { SPDLOG_WARN("dictation ws closed (code={}, reason={})", 4000, forged); },
       "warning | dictation ws closed (code=4000, reason=bye\\nINJECT\\r\\x00x)"},
      {"a text view with a width", [&] { SPDLOG_INFO("[{:>5}]", view); }, "info | [  a\\nb]"},
      {"a C string", [&] { SPDLOG_INFO("{}", c_string); }, "info | c\\r"},
      {"a character array", [&] { SPDLOG_INFO("{}", array); }, "info | d\\n"},
      {"a character", [&] { SPDLOG_DEBUG("[{}]", '\n'); }, "debug | [\\n]"},
      {"separators, C1, DEL and escape sequences", [&] { SPDLOG_ERROR("{}", separators); },
       "error | \\u2028|\\u0085|\\x7f|\\x1b[31m"},
      {"numbers and booleans", [&] { SPDLOG_INFO("{} {:.2f} {}", 42, 1.5, true); }, "info | 42 1.50 true"},
      {"a message that is a value", [&] { SPDLOG_ERROR(forged); }, "error | bye\\nINJECT\\r\\x00x"},
      {"an exception's description",
       [&] {
         SPDLOG_ERROR("failed: {}", zeph::describe_exception(std::make_exception_ptr(std::runtime_error("e\nf"))));
       },
       "error | failed: std::runtime_error: e\\nf"},
      {"the format's own line break and the service's own text",
       [&] { SPDLOG_ERROR("call failed\n{}CallError: {}", ServiceText("  frame 1\n  frame 2\n"), forged); },
       "error | call failed\n  frame 1\n  frame 2\nCallError: bye\\nINJECT\\r\\x00x"},
      {"a message that is the service's own text", [&] { SPDLOG_CRITICAL(ServiceText("one\ntwo")); },
       "critical | one\ntwo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signin_test::LogCapture log;
    c.write();
    EXPECT_EQ(log.text(), c.line + "\n");
  }
}

TEST(LogLines, ATraceIsWrittenAsItStands) {
  signin_test::LogCapture log;
  SPDLOG_ERROR("Failed to broadcast transcription: {}\n{}", "x\ny", zeph::current_trace());
  const std::string text = log.text();
  EXPECT_EQ(text.rfind("error | Failed to broadcast transcription: x\\ny\n  ", 0), 0u) << text;
  EXPECT_EQ(text.find("\\n  "), std::string::npos) << text;
}

}  // namespace
