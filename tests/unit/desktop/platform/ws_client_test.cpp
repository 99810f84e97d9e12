// The WebSocket client's address parsing and close-code mapping, shared by the recap streams
// and the page's WebSocket bridge.
#include <gtest/gtest.h>

#include "platform/ws_client.h"

namespace norvu::platform::ws {
namespace {

namespace websocket = boost::beast::websocket;
using Kind = UrlFailure::Kind;
using boost::urls::scheme;

TEST(WsUrl, PartsOfTheAddress) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* host_and_port;
    const char* resource;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:18741/ws/recap/mic?recap_id=a%20b&token=t", "127.0.0.1", "18741",
       "127.0.0.1:18741", "/ws/recap/mic?recap_id=a%20b&token=t"},
      {"ws://localhost/ws", "localhost", "80", "localhost", "/ws"},
      {"wss://example.test", "example.test", "443", "example.test", "/"},
      {"WS://Host.Test:9/x?", "Host.Test", "9", "Host.Test:9", "/x?"},
      {"ws://[::1]:5000/a", "::1", "5000", "[::1]:5000", "/a"},
      {"ws://h:/x", "h", "80", "h:", "/x"},
      {"ws://%41b.test/x", "Ab.test", "80", "%41b.test", "/x"},
      {"wss://h:", "h", "443", "h:", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_ws_url(c.url, {scheme::ws, scheme::wss});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed.url->host, c.host);
    EXPECT_EQ(parsed.url->port, c.port);
    EXPECT_EQ(parsed.url->host_and_port, c.host_and_port);
    EXPECT_EQ(parsed.url->resource, c.resource);
  }
  EXPECT_EQ(parse_ws_url("http://h:1/p", {scheme::ws, scheme::http}).url->host_colon_port(), "h:1");
}

TEST(WsUrl, FailuresNameTheirKind) {
  struct Case {
    const char* url;
    Kind kind;
    const char* detail;  // nullptr: any
  };
  const Case cases[] = {
      {"not a url", Kind::kSyntax, nullptr},
      {"", Kind::kSyntax, nullptr},
      {"ftp://h/p", Kind::kScheme, "ftp"},
      {"Http://h/p", Kind::kScheme, "Http"},
      {"ws:///p", Kind::kNoHost, ""},
      {"ws:p", Kind::kNoHost, ""},
      {"ws://h:8x/p", Kind::kSyntax, nullptr},
      {"ws://h:!80/p", Kind::kSyntax, nullptr},
      {"wss://[::1]x/", Kind::kSyntax, nullptr},
      {"ws://a%0d%0aX-Injected%3a%20y/p", Kind::kSyntax, "invalid host"},
      {"ws://a%20b/p", Kind::kSyntax, "invalid host"},
      {"ws://a%2Fb/p", Kind::kSyntax, "invalid host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_ws_url(c.url, {scheme::ws, scheme::wss});
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.failure.kind, c.kind);
    if (c.detail) EXPECT_EQ(parsed.failure.detail, c.detail);
    if (c.kind == Kind::kSyntax) EXPECT_FALSE(parsed.failure.detail.empty());
  }
}

TEST(WsClose, CodesAndReasonsOfAConnectionsEnd) {
  websocket::close_reason none;
  websocket::close_reason away(websocket::close_code::going_away, "bye");
  auto status = close_status(none);
  EXPECT_EQ(status.code, 1005);
  EXPECT_EQ(status.reason, "");
  status = close_status(away);
  EXPECT_EQ(status.code, 1001);
  EXPECT_EQ(status.reason, "bye");
  EXPECT_FALSE(status.lost);
  const websocket::close_reason with_nul(static_cast<websocket::close_code>(4000),
                                         boost::beast::string_view("a\0b", 3));
  EXPECT_EQ(close_status(with_nul).reason, std::string("a\0b", 3));

  status = close_status(websocket::error::closed, away);
  EXPECT_EQ(status.code, 1001);
  EXPECT_FALSE(status.lost);
  status = close_status(websocket::error::bad_close_code, none);
  EXPECT_EQ(status.code, 1002);
  EXPECT_EQ(status.reason, "Protocol violation");
  EXPECT_FALSE(status.lost);
  status = close_status(boost::asio::error::connection_reset, away);
  EXPECT_EQ(status.code, 1006);
  EXPECT_EQ(status.reason, "");
  EXPECT_TRUE(status.lost);
}

}  // namespace
}  // namespace norvu::platform::ws
