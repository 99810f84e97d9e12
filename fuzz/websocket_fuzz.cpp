// Fuzz target: the backend's WebSocket server connection (WsConnection) reading what a client
// sends: the handshake is accepted as the server does it, then the input's frames arrive
// over a loopback TCP connection and are read until the connection ends, each message echoed
// back as the hub does. WsConnection runs over a TCP stream, so the client side is a real
// loopback socket in this process, not a test buffer.
//
// Input: one byte of options (bit 0: the rest is sent as it stands; bits 1-2: the message
// limit, 1 MiB, 125, 16 or 4096 bytes; bit 3: no keepalive pings), then, unless sent as it
// stands, frames as fuzz/ws_frames.h reads them (bit 7 of the length byte sends the frame
// unmasked).
//
// Checks: no message beyond the limit and no text that is not UTF-8 reaches the handler; a
// peer's close code lies in 1000..65535; and, for frames a well-behaved
// client sends (masked, no RSV, minimal lengths, valid UTF-8 text, fragments in order, within
// the limit), exactly those messages in order and the close code sent.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ws_frames.h"
#include "zeph/base/text.h"
#include "zeph/http/websocket.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using zeph::http::WsConnection;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool utf8(std::string_view s) { return zeph::valid_utf8(s) == s; }

struct Loop {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

Loop& loop() {
  static Loop* l = new Loop;
  return *l;
}

zeph::http::Request upgrade_request() {
  zeph::http::Request req;
  req.method = "GET";
  req.path = req.raw_path = "/ws";
  req.raw.method(bhttp::verb::get);
  req.raw.target("/ws");
  req.raw.version(11);
  req.raw.set(bhttp::field::host, "127.0.0.1");
  req.raw.set(bhttp::field::upgrade, "websocket");
  req.raw.set(bhttp::field::connection, "Upgrade");
  req.raw.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.raw.set(bhttp::field::sec_websocket_version, "13");
  return req;
}

// Holds the connection only while it runs, as the server's session does: a stream kept
// after its end keeps its idle timer waiting.
asio::awaitable<void> serve(std::shared_ptr<WsConnection> conn, std::size_t limit,
                            std::vector<WsConnection::Message>& got, int& peer_code) {
  const bool ok = co_await conn->accept();
  if (!ok) fail("the handshake was refused");
  while (true) {
    auto m = co_await conn->read();
    if (!m) break;
    if (m->data.size() > limit) fail("a message beyond the limit");
    if (m->is_text && !utf8(m->data)) fail("a text message that is not UTF-8", m->data);
    if (m->is_text)
      conn->send_text(m->data);
    else
      conn->send_binary(m->data);
    got.push_back(std::move(*m));
  }
  peer_code = conn->peer_close_code();
  if (conn->alive()) co_await conn->close_and_wait(1000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned options = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  static constexpr std::size_t kLimits[4] = {1 << 20, 125, 16, 4096};
  zeph::http::WsOptions opts;
  opts.max_message = kLimits[(options >> 1) & 3];
  opts.keepalive_pings = !(options & 8);

  std::string wire;
  fuzz_ws::Expected expected;
  if (options & 1)
    wire = rest;
  else
    expected = fuzz_ws::encode(rest, {true, opts.max_message, false, &utf8}, wire);

  auto& l = loop();
  // libFuzzer's timer signal may interrupt these calls: each is retried then.
  auto retried = [](auto call) {
    boost::system::error_code ec;
    do call(ec);
    while (ec == asio::error::interrupted);
    if (ec) fail("the loopback connection failed", ec.message());
  };
  tcp::socket client(l.ioc), server(l.ioc);
  retried([&](auto& ec) { client.connect(l.acceptor.local_endpoint(), ec); });
  retried([&](auto& ec) { l.acceptor.accept(server, ec); });
  // Everything the client sends is written before the server reads; then the client's side
  // ends, so that every read finishes.
  std::size_t sent = 0;
  retried([&](auto& ec) { sent += asio::write(client, asio::buffer(wire.data() + sent, wire.size() - sent), ec); });
  client.shutdown(tcp::socket::shutdown_send);

  std::vector<WsConnection::Message> got;
  int peer_code = 0;
  asio::co_spawn(l.ioc,
                 serve(std::make_shared<WsConnection>(
                           WsConnection::Stream(beast::tcp_stream(std::move(server))),
                           upgrade_request(), opts),
                       opts.max_message, got, peer_code),
                 asio::detached);
  l.ioc.run();
  l.ioc.restart();
  boost::system::error_code ec;
  client.close(ec);

  // (Beast passes on codes from 5000 up as sent.)
  if (peer_code < 1000 || peer_code > 65535) fail("not a close code", std::to_string(peer_code));
  if (options & 1) return 0;
  const auto& want = expected.messages;
  if (got.size() < want.size() || (expected.exact && got.size() != want.size()))
    fail("messages lost or added", std::to_string(got.size()) + " of " +
                                       std::to_string(want.size()));
  for (std::size_t i = 0; i < want.size(); ++i)
    if (got[i].is_text != want[i].is_text || got[i].data != want[i].data)
      fail("a message read otherwise", got[i].data);
  if (expected.exact && peer_code != expected.close_code)
    fail("another close code", std::to_string(peer_code));
  return 0;
}
