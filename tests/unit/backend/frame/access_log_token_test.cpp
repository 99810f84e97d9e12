// The access log never shows the backend token, however the client encodes the "token" key
// that the token check reads (found by the url_fuzz target: "%74oken=..." passed the check
// and was logged as sent).
#include <gtest/gtest.h>

#include "zeph/http/access.h"
#include "zeph/http/server.h"

namespace zeph::http {
namespace {

TEST(AccessLog, TokenKeyInAnyEncoding) {
  const boost::asio::ip::tcp::endpoint client(boost::asio::ip::make_address("127.0.0.1"), 5000);
  struct Case {
    const char* query;
    const char* logged;
  };
  const Case cases[] = {
      {"token=s3cr3t", "token=[redacted]"},
      // The key stays as sent; only the value is left out.
      {"%74oken=s3cr3t", "%74oken=[redacted]"},
      {"t%6Fken=s3cr3t", "t%6Fken=[redacted]"},
      {"%74%6f%6b%65%6e=s3cr3t", "%74%6f%6b%65%6e=[redacted]"},
      {"a=1&TOK=2&to%6Ben=s3cr3t&b=3", "a=1&TOK=2&to%6Ben=[redacted]&b=3"},
      // Other keys stay as sent.
      {"tokens=abc&token%20=abc", "tokens=abc&token%20=abc"},
      {"x=token%3Dabc", "x=token%3Dabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Request req;
    ASSERT_TRUE(parse_target(std::string("/ws?") + c.query, req));
    const auto line = access_line(client, "GET", req.path, req.query_string, 11, 200);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, std::string("127.0.0.1:5000 - \"GET /ws?") + c.logged + " HTTP/1.1\" 200");
    // The check itself reads the key in every one of these forms.
    AccessPolicy policy;
    policy.backend_token = "s3cr3t";
    EXPECT_EQ(policy.ws_allowed(req), std::string(c.logged).find("[redacted]") != std::string::npos);
  }
}

}  // namespace
}  // namespace zeph::http
