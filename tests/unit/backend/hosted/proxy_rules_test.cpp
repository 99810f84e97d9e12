// The hosted-database proxy's pass-on rules: upstream addresses, request and response
// headers, and the query without its "token" pairs.
#include <gtest/gtest.h>

#include "zeph/hosted/proxy_rules.h"

namespace {

using namespace zeph::hosted;

TEST(ProxyRules, UpstreamAddresses) {
  struct Case {
    std::string setting, http, ws;
  };
  for (const Case& c : {Case{"https://p.example.co/", "https://p.example.co", "wss://p.example.co"},
                        Case{"http://127.0.0.1:54321//", "http://127.0.0.1:54321", "ws://127.0.0.1:54321"},
                        Case{"https://p.example.co/base", "https://p.example.co/base", "wss://p.example.co/base"},
                        Case{"ftp://odd", "ftp://odd", "ftp://odd"},
                        Case{"", "", ""}}) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(http_base(c.setting), c.http);
    EXPECT_EQ(ws_base(http_base(c.setting)), c.ws);
  }
  EXPECT_EQ(upstream_http_url("https://p", "rest/v1/t", "a=1"), "https://p/rest/v1/t?a=1");
  EXPECT_EQ(upstream_http_url("https://p", "rest/v1/t", ""), "https://p/rest/v1/t");
  EXPECT_EQ(upstream_realtime_url("wss://p", "token=x"), "wss://p/realtime/v1/websocket");
  EXPECT_EQ(upstream_realtime_url("wss://p", "apikey=k&token=x&vsn=1.0.0"),
            "wss://p/realtime/v1/websocket?apikey=k&vsn=1.0.0");
}

TEST(ProxyRules, RequestHeadersLoseTheDroppedOnesAndKeepTheLastValue) {
  HeaderList in = {{"Host", "127.0.0.1:18741"},   {"X-Norvu-Phone-Token", "secret"},
                   {"Connection", "keep-alive"},  {"Content-Length", "12"},
                   {"Transfer-Encoding", "chunked"}, {"Accept-Encoding", "br"},
                   {"ApiKey", "k"},               {"X-Dup", "1"},
                   {"Authorization", "Bearer j"}, {"x-dup", "2"},
                   {"X-DUP", "3"}};
  HeaderList want = {{"apikey", "k"}, {"x-dup", "3"}, {"authorization", "Bearer j"}};
  EXPECT_EQ(upstream_request_headers(in), want);
}

TEST(ProxyRules, ResponseHeadersAreJoinedOncePerNameButCookiesStayApart) {
  HeaderList in = {{"Content-Encoding", "gzip"},  {"Content-Length", "10"},
                   {"Transfer-Encoding", "chunked"}, {"Connection", "keep-alive"},
                   {"Content-Type", "application/json"}, {"Vary", "Accept"},
                   {"Set-Cookie", "a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT"},
                   {"vary", "Origin"},           {"set-cookie", "b=2"},
                   {"Content-Range", "0-1/2"}};
  HeaderList want = {{"content-type", "application/json"},
                     {"vary", "Accept, Origin"},
                     {"set-cookie", "a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT"},
                     {"set-cookie", "b=2"},
                     {"content-range", "0-1/2"}};
  EXPECT_EQ(page_response_headers(in), want);
}

TEST(ProxyRules, FieldsOfOneConnectionAndCorsFieldsStayBehind) {
  // Request: the hop-by-hop fields, the proxy's own, and whatever Connection lists.
  HeaderList in = {{"Connection", "keep-alive, X-Hop ,Upgrade"}, {"Keep-Alive", "timeout=5"},
                   {"Upgrade", "h2c"},                           {"TE", "trailers"},
                   {"Proxy-Authorization", "Basic cDpx"},         {"Proxy-Connection", "keep-alive"},
                   {"Expect", "100-continue"},                    {"X-Hop", "1"},
                   {"connection", "x-other"},                     {"X-Other", "2"},
                   {"Apikey", "k"},                               {"X-Kept", "3"}};
  HeaderList want = {{"apikey", "k"}, {"x-kept", "3"}};
  EXPECT_EQ(upstream_request_headers(in), want);
  EXPECT_EQ(connection_options(in), (std::vector<std::string>{"keep-alive", "x-hop", "upgrade", "x-other"}));

  // Answer: the same, and every CORS field of the project.
  HeaderList up = {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Credentials", "true"},
                   {"Access-Control-Expose-Headers", "Content-Range"}, {"access-control-max-age", "9"},
                   {"Connection", "close, X-Hop"}, {"X-Hop", "1"}, {"Keep-Alive", "timeout=5"},
                   {"Upgrade", "h2c"}, {"Proxy-Connection", "close"}, {"Content-Range", "0-1/2"},
                   {"Vary", "Origin"}, {"X-Access-Control-Note", "kept"}};
  HeaderList page = {{"content-range", "0-1/2"}, {"vary", "Origin"}, {"x-access-control-note", "kept"}};
  EXPECT_EQ(page_response_headers(up), page);
}

TEST(ProxyRules, QueryWithoutTokenPairs) {
  struct Case {
    std::string query, want;
  };
  for (const Case& c : {Case{"", ""},
                        Case{"token=a", ""},
                        Case{"a=1&token=x&b=2", "a=1&b=2"},
                        Case{"token=x&a=%20b+c&token&b=&tok%65n=y&tokens=z", "a=%20b+c&b=&tokens=z"},
                        Case{"a=1&&b=2&", "a=1&b=2"},
                        Case{"x=token&Token=1", "x=token&Token=1"},
                        Case{"token=%zz&a=%zz", "a=%zz"},
                        Case{"=token&token==", "=token"}}) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(query_without(c.query, "token"), c.want);
  }
}

// The HTTP proxy's query: only the pairs that carry the backend token (read as the token
// check reads a query) go; every other byte stays as sent.
TEST(ProxyRules, QueryWithoutTheTokenPairKeepsEveryOtherByte) {
  struct Case {
    std::string query, want;
  };
  const std::string secret = "abc 123";
  for (const Case& c : {Case{"", ""},
                        Case{"a=1&&b=2&", "a=1&&b=2&"},
                        Case{"&", "&"},
                        Case{"a=%7e&b=c+d&select=*,x(y)&e", "a=%7e&b=c+d&select=*,x(y)&e"},
                        Case{"token=abc%20123", ""},
                        Case{"token=abc+123&a=1", "a=1"},
                        Case{"a=1&&tok%65n=abc%20123&", "a=1&&"},
                        Case{"token=eq.5&select=*&token=abc+123&token=abc", "token=eq.5&select=*&token=abc"},
                        Case{"token=abc%20123x&Token=abc+123&token", "token=abc%20123x&Token=abc+123&token"}}) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(query_without_pair(c.query, "token", secret), c.want);
  }
}

}  // namespace
