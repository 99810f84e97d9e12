// Outside values in the desktop program's log lines: nothing they hold ends a line or forges one.
#include <gtest/gtest.h>

#include <string>

#include "core/log.h"

namespace norvu::core {
namespace {

TEST(LogSafe, ControlCharactersAreEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text / path \\ \"q\"", "plain text / path \\ \"q\""},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
      {"next\xC2\x85line", "next\\u0085line"},
      {"sep\xE2\x80\xA8par\xE2\x80\xA9", "sep\\u2028par\\u2029"},
      {"caf\xC3\xA9 \xE2\x80\x94", "caf\xC3\xA9 \xE2\x80\x94"},
      {"bad\xff\xC2", "bad\xff\xC2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(log_safe(c.in), c.out);
  }
}

TEST(LogLine, EachValueTakesItsPlaceEscaped) {
  EXPECT_EQ(log_line("[NorvuPhone][deeplink]   arg[{}]={}",
                     {"1", "norvu-phone://x\n[NorvuPhone] forged"}),
            "[NorvuPhone][deeplink]   arg[1]=norvu-phone://x\\n[NorvuPhone] forged");
  EXPECT_EQ(log_line("no values", {}), "no values");
  EXPECT_EQ(log_line("{} and {}", {"one"}), "one and {}");
  EXPECT_EQ(log_line("{}", {"{}"}), "{}") << "a value is not read as a pattern";
}

}  // namespace
}  // namespace norvu::core
