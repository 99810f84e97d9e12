// Loopback WebSocket pairs for in-process tests and benchmarks of the "/ws" hub: the server
// end is a WsConnection joined to a ConnectionManager and read by the same loop the "/ws"
// route runs; the client end is a plain Beast stream on an io_context of its own, so the
// server's loop never waits on or handles its clients' sockets. Nothing here runs either loop
// beyond the handshakes.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
#include <stdexcept>
#include <vector>

#include "zeph/http/websocket.h"
#include "zeph/http/ws_hub.h"

namespace norvu::test {

struct WsPair {
  std::shared_ptr<zeph::http::WsConnection> server;
  std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> client;
};

namespace ws_pairs_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;

// The server end: reads the upgrade request, joins the hub, then reads until the connection
// ends, as the "/ws" route does.
inline asio::awaitable<void> serve(asio::ip::tcp::socket socket, zeph::ConnectionManager& hub,
                                   zeph::http::WsOptions options,
                                   std::shared_ptr<zeph::http::WsConnection>* out, int* joined) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  zeph::http::Request request;
  co_await beast::http::async_read(stream, buffer, request.raw, asio::use_awaitable);
  auto ws = std::make_shared<zeph::http::WsConnection>(
      zeph::http::WsConnection::Stream(std::move(stream)), std::move(request), options);
  const bool ok = co_await hub.connect(ws);
  if (!ok) throw std::runtime_error("the hub refused a connection");
  *out = ws;
  ++*joined;
  while (true) {
    auto message = co_await ws->read();
    if (!message) break;
  }
  hub.disconnect(ws);
}
}  // namespace ws_pairs_detail

// n connected pairs, every server end in `hub` (in this order) once this returns. Declare
// the io_contexts before the hub, the hub before the pairs. `send_buffer` (bytes, when not 0)
// is the server sockets' send buffer.
inline std::vector<WsPair> make_ws_pairs(boost::asio::io_context& io,
                                         boost::asio::io_context& client_io,
                                         zeph::ConnectionManager& hub, int n,
                                         zeph::http::WsOptions options = {}, int send_buffer = 0) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<WsPair> pairs(static_cast<std::size_t>(n));
  int joined = 0, shaken = 0;
  for (int i = 0; i < n; ++i) {
    auto& p = pairs[static_cast<std::size_t>(i)];
    p.client = std::make_unique<boost::beast::websocket::stream<tcp::socket>>(client_io);
    p.client->next_layer().connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    accepted.set_option(tcp::no_delay(true));  // as the server sets it on every connection
    if (send_buffer > 0) accepted.set_option(asio::socket_base::send_buffer_size(send_buffer));
    auto serve = ws_pairs_detail::serve(std::move(accepted), hub, options, &p.server, &joined);
    asio::co_spawn(io, std::move(serve), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    p.client->async_handshake("127.0.0.1", "/ws", [&shaken](boost::beast::error_code ec) {
      if (ec) throw std::runtime_error("handshake: " + ec.message());
      ++shaken;
    });
    // Joined one at a time, so the hub's order is the pairs' order.
    while (joined <= i || shaken <= i) {
      // A loop that ran out of work stops; each pair brings new work.
      io.restart();
      io.poll();
      client_io.restart();
      client_io.poll();
    }
  }
  return pairs;
}

}  // namespace norvu::test
