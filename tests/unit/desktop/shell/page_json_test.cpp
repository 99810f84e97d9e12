// Reading the page's messages: unpaired surrogate escapes become U+FFFD, everything else is
// read as JSON is.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "shell/page_json.h"

namespace norvu::shell {
namespace {

TEST(PageJson, UnpairedSurrogateEscapesAreReadAsReplacementCharacters) {
  struct Case {
    const char* text;
    const char* paired;  // the text as it is parsed
  } cases[] = {
      {R"("\udc00")", R"("\ufffd")"},
      {R"("a\uD800b")", R"("a\ufffdb")"},
      {R"("\ud800\ud800")", R"("\ufffd\ufffd")"},
      {R"("\udc00\ud800")", R"("\ufffd\ufffd")"},
      {R"("\ud800\ud800\udc00")", R"("\ufffd\ud800\udc00")"},
      {R"("\ud800")", R"("\ufffd")"},
      {R"({"k\udfff":["\ud83d"]})", R"({"k\ufffd":["\ufffd"]})"},
      // Left as they are: a pair, other escapes, an escaped backslash before "udc00".
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {R"("\u00e9\n\"\\")", R"("\u00e9\n\"\\")"},
      {R"("\\udc00")", R"("\\udc00")"},
      {R"("\\\udc00")", R"("\\\ufffd")"},
      {R"("\ud8")", R"("\ud8")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pair_surrogate_escapes(c.text), c.paired);
    boost::system::error_code ec, want_ec;
    auto got = parse_page_json(c.text, ec);
    auto want = boost::json::parse(c.paired, want_ec);
    EXPECT_EQ(ec.failed(), want_ec.failed());
    if (!ec) EXPECT_EQ(got, want);
  }
  boost::system::error_code ec;
  EXPECT_EQ(parse_page_json(R"({"command":"echo\udc00","id":3})", ec),
            boost::json::parse("{\"command\":\"echo\xEF\xBF\xBD\",\"id\":3}"));
  EXPECT_FALSE(ec);
  parse_page_json(R"({"a":)", ec);
  EXPECT_TRUE(ec) << "text that is not JSON stays refused";
}

}  // namespace
}  // namespace norvu::shell
