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
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zeph/base/byte_budget.h"
#include "zeph/http/access.h"
#include "zeph/http/router.h"

namespace zeph::http {

// The most connections served at once. Past it (or past what the descriptor limit leaves,
// see Server::listen), a new connection makes room by closing the newest idle one.
inline constexpr std::size_t kMaxConnections = 4096;
// Descriptors kept for everything but client connections (the store, logs, outgoing clients).
inline constexpr std::size_t kSpareDescriptors = 64;

// The most request-body bytes held in memory at once across all connections: a body is read
// only once its size (its Content-Length, or its route's limit when it comes in chunks) fits
// in what the bodies in flight leave; until then its request waits its turn (its 100 Continue
// too), at most for its route's read time-out, after which it gets 503. Room for two of the
// largest bodies (the upload and proxy routes' 50 MiB) beside the small ones.
inline constexpr std::size_t kBodyBudget = 128u * 1024 * 1024;
// The same for the bodies of requests without the backend token (the routes that need none,
// WebSocket handshakes), apart: whoever can reach the port cannot keep the page's own
// requests waiting.
inline constexpr std::size_t kOpenBodyBudget = 4u * 1024 * 1024;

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
  // Room for a body of `size` bytes in `budget`, waited for up to `patience`; nothing (the
  // request answered with 503 and its connection ended) when none came. `access` is the
  // access-log line of that answer, if any.
  boost::asio::awaitable<std::optional<ByteBudget::Share>> body_room(
      boost::beast::tcp_stream& stream, ByteBudget& budget, std::size_t size,
      std::chrono::seconds patience, std::optional<std::string> access, unsigned version);
  boost::asio::awaitable<void> websocket_upgrade(
      std::shared_ptr<Connection> connection, Request req,
      boost::beast::http::request_parser<boost::beast::http::string_body>& parser,
      boost::beast::flat_buffer& buffer);
  // handle() for a request whose route was already found.
  boost::asio::awaitable<Response> handle(Request& req, const Router::HttpMatch& match) const;
  // The token check's and the route table's own answer (401, 404, 405) for a request that
  // does not reach a handler; nothing when it does. It needs only the request's head.
  std::optional<Response> refusal(const Request& req, const Router::HttpMatch& match) const;
  boost::asio::awaitable<Response> route(Request& req, const Router::HttpMatch& match) const;
  // Access-log lines of one turn of the loop go to the log writer together.
  void log_access(std::string line);

  // The Host check's answer depends only on the field's text: the last text that passed is
  // remembered so that the requests after it (nearly all of them name the same) skip it.
  std::optional<Status> host_refusal(const beast_http::fields& fields);

  std::string access_batch_;
  bool access_flush_posted_ = false;
  std::string accepted_host_;

  std::uint16_t port_ = 0;  // the listening port, which the Host check expects
  std::size_t connection_cap_ = kMaxConnections;
  // Shared with every session, so that one that ends after the server still finds it.
  std::shared_ptr<Connections> connections_;
  std::shared_ptr<ByteBudget> body_budget_ = ByteBudget::make(kBodyBudget);
  std::shared_ptr<ByteBudget> open_body_budget_ = ByteBudget::make(kOpenBodyBudget);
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
// The same with the client already written as "address:port" (a connection writes it once).
std::optional<std::string> access_line(std::string_view client, std::string_view method,
                                       std::string_view path, std::string_view query,
                                       unsigned version, int status,
                                       const RouteOptions* route = nullptr);
// "address:port" as the access log writes a client.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

// Parses an origin-form target into path, raw path, query text and query pairs; false for a
// target that is not one.
bool parse_target(std::string_view target, Request& req);

}  // namespace zeph::http
