// A text message that is not UTF-8 never reaches a WebSocket handler (found by the
// websocket_fuzz target: Boost.Beast lets a message whose last fragment is empty through
// with its UTF-8 sequence left open).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <string>
#include <vector>

#include "zeph/http/websocket.h"

namespace zeph::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A masked client frame.
std::string frame(unsigned char first, std::string_view payload) {
  static constexpr unsigned char kKey[4] = {1, 2, 3, 4};
  std::string out;
  out += static_cast<char>(first);
  out += static_cast<char>(0x80 | payload.size());
  out.append(reinterpret_cast<const char*>(kKey), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ kKey[i % 4]);
  return out;
}

struct Outcome {
  std::vector<WsConnection::Message> messages;
  int peer_code = 0;
};

// The server side reads what `wire` holds until the connection ends.
Outcome serve(const std::string& wire) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  asio::write(client, asio::buffer(wire));
  client.shutdown(tcp::socket::shutdown_send);

  Request req;
  req.raw.method(boost::beast::http::verb::get);
  req.raw.target("/ws");
  req.raw.set(boost::beast::http::field::host, "127.0.0.1");
  req.raw.set(boost::beast::http::field::upgrade, "websocket");
  req.raw.set(boost::beast::http::field::connection, "Upgrade");
  req.raw.set(boost::beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.raw.set(boost::beast::http::field::sec_websocket_version, "13");
  Outcome out;
  auto conn = std::make_shared<WsConnection>(
      WsConnection::Stream(boost::beast::tcp_stream(std::move(server))), std::move(req),
      WsOptions{});
  auto run = [](std::shared_ptr<WsConnection> c, Outcome& o) -> asio::awaitable<void> {
    if (!co_await c->accept()) co_return;
    while (true) {
      auto m = co_await c->read();
      if (!m) break;
      o.messages.push_back(std::move(*m));
    }
    o.peer_code = c->peer_close_code();
  };
  asio::co_spawn(ioc, run(std::move(conn), out), asio::detached);
  ioc.run_for(std::chrono::seconds(10));
  return out;
}

TEST(WsTextUtf8, OpenSequenceBeforeAnEmptyLastFragment) {
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::string> texts;
    int peer_code;
  };
  const std::string close_1000 = frame(0x88, std::string("\x03\xe8", 2));
  const Case cases[] = {
      {"open sequence, empty last fragment", frame(0x01, "\xed") + frame(0x80, ""), {}, 1006},
      {"open sequence, empty fragments", frame(0x01, "a\xc3") + frame(0x00, "") + frame(0x80, ""),
       {}, 1006},
      {"whole sequence over fragments", frame(0x01, "\xed") + frame(0x00, "\x9f") +
                                            frame(0x80, "\xbf") + close_1000,
       {"\xed\x9f\xbf"}, 1000},
      {"valid text, empty last fragment", frame(0x01, "ok") + frame(0x80, "") + close_1000,
       {"ok"}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = serve(c.wire);
    ASSERT_EQ(out.messages.size(), c.texts.size());
    for (std::size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(out.messages[i].data, c.texts[i]);
    EXPECT_EQ(out.peer_code, c.peer_code);
  }
}

}  // namespace
}  // namespace zeph::http
