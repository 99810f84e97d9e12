// The HTTP/1.1 + WebSocket server on one event loop: a listener, one coroutine per
// connection, the CORS layer and the token check around the route table, the route layer's
// own answers (404, 405, 413, 500 ...) and the access log on standard output.
//
// Every read and write has a deadline and every body a size limit; a malformed request gets
// a 4xx answer and its connection is closed; nothing a client sends ends the process.
//
// Threading: everything runs on the io_context given to the constructor (one thread).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zeph/http/access.h"
#include "zeph/http/router.h"

namespace zeph::http {

// The most connections served at once. Past it (or past what the descriptor limit leaves,
// see Server::listen), a new connection makes room by closing the newest idle one.
inline constexpr std::size_t kMaxConnections = 4096;
// Descriptors kept for everything but client connections (the store, logs, outgoing clients).
inline constexpr std::size_t kSpareDescriptors = 64;

class Connections;
struct Connection;

class Server {
 public:
  Server(boost::asio::io_context& ioc, const Router& router, const AccessPolicy& policy);

  // Binds and listens (throws boost::system::system_error), then accepts in the background.
  // The connection cap is kMaxConnections, or the descriptor limit less kSpareDescriptors
  // when that is lower.
  void listen(const std::string& host, std::uint16_t port);
  std::size_t connection_cap() const { return connection_cap_; }
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  void stop();

  // The CORS layer, the token check and the route layer for one request (what a
  // connection does with each request it reads). Public for tests and benchmarks.
  boost::asio::awaitable<Response> handle(Request& req) const;

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> session(std::shared_ptr<Connection> connection);
  boost::asio::awaitable<void> websocket_upgrade(
      std::shared_ptr<Connection> connection, Request req,
      boost::beast::http::request_parser<boost::beast::http::string_body>& parser,
      boost::beast::flat_buffer& buffer);
  // handle() for a request whose route was already found.
  boost::asio::awaitable<Response> handle(Request& req, const Router::HttpMatch& match) const;
  boost::asio::awaitable<Response> route(Request& req, const Router::HttpMatch& match) const;
  // Access-log lines of one turn of the loop go to the log writer together.
  void log_access(std::string line);

  std::string access_batch_;
  bool access_flush_posted_ = false;

  std::uint16_t port_ = 0;  // the listening port, which the Host check expects
  std::size_t connection_cap_ = kMaxConnections;
  // Shared with every session, so that one that ends after the server still finds it.
  std::shared_ptr<Connections> connections_;
  boost::asio::io_context& ioc_;
  const Router& router_;
  const AccessPolicy& policy_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
};

// The access-log line of a request, shaped by its route's facts (nothing known: none): the
// query is left out for a route that keeps it out of the log, and a liveness poll (its
// route's path without a query) leaves no line.
std::optional<std::string> access_line(const boost::asio::ip::tcp::endpoint& client,
                                       std::string_view method, std::string_view path,
                                       std::string_view query, unsigned version, int status,
                                       const RouteOptions* route = nullptr);

// Parses an origin-form target into path, raw path, query text and query pairs; false for a
// target that is not one.
bool parse_target(std::string_view target, Request& req);

}  // namespace zeph::http
