#include "zeph/http/server.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>

#include "zeph/base/http_wire.h"
#include "zeph/base/log.h"
#include "zeph/base/text.h"

#include <sys/resource.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <limits>
#include <map>

namespace zeph::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// One accepted connection, owned by its session; it leaves the table when it ends.
struct Connection {
  enum class Waiting { no, first_request, next_request };
  Connection(std::shared_ptr<Connections> table, tcp::socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::shared_ptr<Connections> table;
  std::uint64_t id = 0;
  beast::tcp_stream stream;
  // Idle: waiting for a request of which no byte came yet. A connection handed to a WebSocket
  // route is never idle.
  Waiting waiting = Waiting::no;
};

// The open connections in the order they were accepted.
class Connections {
 public:
  std::size_t size() const { return open_.size(); }
  std::uint64_t add(Connection* c) {
    open_.emplace(next_id_, c);
    return next_id_++;
  }
  void remove(std::uint64_t id) { open_.erase(id); }
  // Closes the newest keep-alive connection that waits for its next request, else the newest
  // one that waits for its first; false when none is idle. Its descriptor is free at once;
  // its session ends on its own.
  bool shed_one() {
    for (auto wanted : {Connection::Waiting::next_request, Connection::Waiting::first_request}) {
      for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
        Connection* c = it->second;
        if (c->waiting != wanted) continue;
        SPDLOG_DEBUG("connection {} closed to make room for a new one", c->id);
        boost::system::error_code ec;
        c->stream.socket().close(ec);
        c->waiting = Connection::Waiting::no;
        open_.erase(std::next(it).base());
        return true;
      }
    }
    return false;
  }

 private:
  std::map<std::uint64_t, Connection*> open_;
  std::uint64_t next_id_ = 1;
};

Connection::Connection(std::shared_ptr<Connections> t, tcp::socket socket)
    : table(std::move(t)), stream(std::move(socket)) {
  id = table->add(this);
}

Connection::~Connection() { table->remove(id); }

namespace {
constexpr std::size_t kHeaderLimit = 16 * 1024;
// What the read buffer may hold before the parser takes it: a request's header, a chunk's
// header line or the chunked body's trailer. Anything longer is refused (431) instead of
// growing the buffer, and no field ever reaches the parser's own size limits (which throw).
constexpr std::size_t kReadBufferLimit = kHeaderLimit + 1024;
constexpr auto kFirstRequestTimeout = std::chrono::seconds(30);
constexpr auto kKeepAliveTimeout = std::chrono::seconds(75);
constexpr auto kWriteTimeout = std::chrono::seconds(30);

// The query text for the access log as sent, but with the value of every pair whose key
// decodes to "token" (the key the token check reads, however it is encoded) left out.
std::string loggable_query(std::string_view query) {
  auto params = boost::urls::parse_query(query);
  if (!params) return "[redacted]";  // not a query the target parser took: nothing of it
  std::string out;
  bool first = true;
  for (auto p : *params) {
    if (!first) out += '&';
    first = false;
    out += p.key;
    if (!p.has_value) continue;
    out += '=';
    if (p.key.decode(boost::urls::encoding_opts(true)) == "token")
      out += "[redacted]";
    else
      out += p.value;
  }
  return out;
}

// The decoded path for the access log, percent-encoded again except for letters, digits,
// "_.-~" and "/": a decoded line break or control character never reaches the log as such.
std::string loggable_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '/' || c == '_' || c == '.' || c == '-' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Feeds `parser` from the stream until its header (header_only) or the whole message is in.
// The parser runs here, in the session's own frame, so that nothing it throws can escape
// past the session (a completion handler of the stream's own read would throw out of the
// event loop). Errors: end_of_stream when the peer closed before sending anything,
// buffer_overflow when a header line or the trailer would exceed kReadBufferLimit,
// header_limit for a field the parser cannot hold, the parser's own errors, and the stream's.
// While no byte has come, `waiting` says so (the connection is idle); the first byte clears it.
asio::awaitable<beast::error_code> read_request(beast::tcp_stream& stream,
                                                beast::flat_buffer& buffer,
                                                bhttp::request_parser<bhttp::string_body>& parser,
                                                bool header_only,
                                                Connection::Waiting* waiting = nullptr) {
  auto complete = [&] { return header_only ? parser.is_header_done() : parser.is_done(); };
  while (!complete()) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      std::size_t used = 0;
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::length_error& e) {
        SPDLOG_DEBUG("request refused by the parser: {}", e.what());
        ec = bhttp::error::header_limit;
      } catch (const std::exception& e) {
        SPDLOG_DEBUG("request refused by the parser: {}", e.what());
        ec = bhttp::error::bad_value;
      }
      buffer.consume(used);
      if (!ec) continue;
      if (ec != bhttp::error::need_more) co_return ec;
      if (used > 0) continue;
    }
    if (buffer.size() >= buffer.max_size()) co_return bhttp::error::buffer_overflow;
    auto room = buffer.max_size() - buffer.size();
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(room), as_tuple(use_awaitable));
    buffer.commit(n);
    if (n > 0 && waiting) *waiting = Connection::Waiting::no;
    if (ec == asio::error::eof) {
      // Every byte read so far went to the parser, which wanted more.
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      beast::error_code eof_ec;
      parser.put_eof(eof_ec);
      if (!eof_ec && !complete()) eof_ec = bhttp::error::partial_message;
      co_return eof_ec;
    }
    if (ec) co_return ec;
  }
  co_return beast::error_code{};
}

// A request the reader refused: the status of the answer, or nothing when the connection
// simply ends (closed, reset, timed out).
std::optional<Status> refusal_status(const beast::error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
      ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::operation_aborted || ec == asio::error::broken_pipe)
    return std::nullopt;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
    return Status::request_header_fields_too_large;
  if (ec == bhttp::error::body_limit) return Status::payload_too_large;
  return Status::bad_request;
}

std::string_view refusal_detail(Status status) {
  switch (status) {
    case Status::request_header_fields_too_large:
      return "Request header too large";
    case Status::payload_too_large:
      return "Request body too large";
    default:
      return "Invalid HTTP request";
  }
}

// The framing of a request's body by its Transfer-Encoding (RFC 9112 6.1 and 6.3): with no
// such field the length decides; otherwise the codings must end with "chunked" (the only one
// that frames a request), appear only in HTTP/1.1 and name "chunked" once. Anything else
// leaves the body's end unknown, and the bytes after the header could pass for a request of
// their own: refused with 400. A coding before "chunked" is one this service cannot undo: 501.
std::optional<Status> transfer_coding_refusal(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& h = parser.get();
  auto [first, last] = h.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return std::nullopt;
  if (h.version() < 11) return Status::bad_request;
  std::vector<std::string_view> codings;
  for (auto it = first; it != last; ++it)
    for (auto coding : bhttp::token_list(it->value())) codings.push_back(coding);
  if (codings.empty() || !beast::iequals(codings.back(), "chunked")) return Status::bad_request;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i)
    if (beast::iequals(codings[i], "chunked")) return Status::bad_request;
  if (codings.size() > 1) return Status::not_implemented;
  return std::nullopt;
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& ep) {
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::optional<std::string> access_line(const tcp::endpoint& client, std::string_view method,
                                       std::string_view path, std::string_view query,
                                       unsigned version, int status, const RouteOptions* route) {
  return access_line(endpoint_text(client), method, path, query, version, status, route);
}

std::optional<std::string> access_line(std::string_view client, std::string_view method,
                                       std::string_view path, std::string_view query,
                                       unsigned version, int status, const RouteOptions* route) {
  if (route && route->liveness && query.empty()) return std::nullopt;  // the liveness polls
  std::string target = loggable_path(path);
  if (!query.empty() && (!route || route->log_query)) target += "?" + loggable_query(query);
  // client - "METHOD target HTTP/x.y" status
  std::string line;
  line.reserve(client.size() + method.size() + target.size() + 24);
  line.append(client).append(" - \"").append(method).append(" ").append(target).append(" HTTP/");
  line.append(fmt::format_int(version / 10).str()).append(".");
  line.append(fmt::format_int(version % 10).str()).append("\" ");
  line.append(fmt::format_int(status).str());
  return line;
}

bool parse_target(std::string_view target, Request& req) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return false;
  auto u = *parsed;
  const std::string_view encoded_path = u.encoded_path();
  req.raw_path = std::string(encoded_path);
  // Decoded bytes that are not UTF-8 become U+FFFD: handlers, logs and "/ws" frames only ever
  // see well-formed text. A path without escapes is its own decoded form (the grammar admits
  // no other byte than ASCII in it).
  if (encoded_path.find('%') == std::string_view::npos)
    req.path = req.raw_path;
  else
    req.path = valid_utf8(u.path());
  if (req.path.empty()) req.path = "/";
  if (u.has_query()) {
    req.query_string = std::string(u.encoded_query());
    std::vector<std::pair<std::string, std::string>> items;
    for (auto p : u.params(boost::urls::encoding_opts(true)))
      items.emplace_back(valid_utf8(p.key), p.has_value ? valid_utf8(p.value) : "");
    req.query = Query(std::move(items));
  }
  return true;
}

Server::Server(asio::io_context& ioc, const Router& router, const AccessPolicy& policy)
    : connections_(std::make_shared<Connections>()), ioc_(ioc), router_(router), policy_(policy) {}

void Server::listen(const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  tcp::endpoint ep;
  if (!ec) {
    ep = tcp::endpoint(address, port);
  } else {
    // A host name ("localhost"): its first address. Resolved once, before serving.
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(host, std::to_string(port));  // throws when unknown
    ep = results.begin()->endpoint();
  }
  acceptor_.emplace(ioc_);
  acceptor_->open(ep.protocol());
  acceptor_->set_option(asio::socket_base::reuse_address(true));
  acceptor_->bind(ep);
  acceptor_->listen(asio::socket_base::max_listen_connections);
  port_ = acceptor_->local_endpoint().port();
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY)
    connection_cap_ = std::min<std::size_t>(
        kMaxConnections,
        nofile.rlim_cur > 2 * kSpareDescriptors ? nofile.rlim_cur - kSpareDescriptors : kSpareDescriptors);
  asio::co_spawn(ioc_, accept_loop(), [](std::exception_ptr e) {
    if (e) SPDLOG_ERROR("listener failed: {}", describe_exception(e));
  });
}

tcp::endpoint Server::local_endpoint() const { return acceptor_->local_endpoint(); }

void Server::log_access(std::string line) {
  if (!access_batch_.empty()) access_batch_ += '\n';
  access_batch_ += line;
  if (access_flush_posted_) return;
  access_flush_posted_ = true;
  // Runs after the completions already queued: under load many lines go out as one.
  asio::post(ioc_, [this] {
    access_flush_posted_ = false;
    access_log(access_batch_);
    access_batch_.clear();
  });
}

std::optional<Status> Server::host_refusal(const beast_http::fields& fields) {
  const auto [first, last] = fields.equal_range(beast_http::field::host);
  const bool single = first != last && std::next(first) == last;
  if (single && !accepted_host_.empty() && first->value() == accepted_host_) return std::nullopt;
  auto refused = policy_.host_refusal(fields, port_);
  if (!refused && single) accepted_host_ = std::string(first->value());
  return refused;
}

void Server::stop() {
  if (!acceptor_) return;
  boost::system::error_code ec;
  acceptor_->close(ec);
}

asio::awaitable<void> Server::accept_loop() {
  while (acceptor_ && acceptor_->is_open()) {
    auto [ec, socket] = co_await acceptor_->async_accept(as_tuple(use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors (the spare ones ran out too): an idle connection makes room and
      // the waiting one is taken at once.
      const bool no_descriptors = ec.value() == EMFILE || ec.value() == ENFILE;
      if (no_descriptors && connections_->shed_one()) continue;
      // Otherwise wait a moment instead of spinning.
      SPDLOG_WARN("accept failed: {}", ec.message());
      asio::steady_timer t(ioc_, std::chrono::milliseconds(50));
      co_await t.async_wait(as_tuple(use_awaitable));
      continue;
    }
    if (connections_->size() >= connection_cap_ && !connections_->shed_one()) {
      // Every connection is busy: this one cannot be served now.
      SPDLOG_DEBUG("connection refused: {} connections are busy", connections_->size());
      boost::system::error_code close_ec;
      socket.close(close_ec);
      continue;
    }
    boost::system::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    auto connection = std::make_shared<Connection>(connections_, std::move(socket));
    asio::co_spawn(ioc_, session(std::move(connection)), [](std::exception_ptr e) {
      if (e) SPDLOG_ERROR("connection failed: {}", describe_exception(e));
    });
  }
}

std::optional<Response> Server::refusal(const Request& req, const Router::HttpMatch& m) const {
  if (!policy_.http_allowed(req)) return unauthorized();
  if (!m.path_known) return Response::error(Status::not_found, "Not Found");
  if (!m.handler) {
    std::string allow;
    for (auto& a : m.allowed()) allow += (allow.empty() ? "" : ", ") + a;
    return std::move(Response::error(Status::method_not_allowed, "Method Not Allowed")
                         .with_header("Allow", allow));
  }
  return std::nullopt;
}

// (Only for a request that refusal() lets through: its route has a handler.)
asio::awaitable<Response> Server::route(Request& req, const Router::HttpMatch& m) const {
  req.path_params = m.params;
  try {
    co_return co_await (*m.handler)(req);
  } catch (const std::exception& e) {
    SPDLOG_ERROR("Exception in {} {}: {}: {}\n{}", req.method, req.path, exception_type_name(e),
                 e.what(), current_trace());
  } catch (...) {
    SPDLOG_ERROR("Exception in {} {}: unknown failure", req.method, req.path);
  }
  co_return Response::error(Status::internal_server_error, "Internal Server Error");
}

asio::awaitable<Response> Server::handle(Request& req) const {
  co_return co_await handle(req, router_.match(req.method, req.path));
}

asio::awaitable<Response> Server::handle(Request& req, const Router::HttpMatch& m) const {
  if (auto pre = policy_.cors_preflight(req)) co_return std::move(*pre);
  Response res;
  if (auto refused = refusal(req, m))
    res = std::move(*refused);
  else
    res = co_await route(req, m);
  policy_.cors_decorate(req, res);
  co_return res;
}

namespace {

bhttp::response<bhttp::string_body> to_message(Response& r, unsigned version, bool keep_alive,
                                               bool head) {
  bhttp::response<bhttp::string_body> res{r.status, version};
  if (!r.content_type.empty()) res.set(bhttp::field::content_type, r.content_type);
  for (auto& [k, v] : r.headers) res.insert(k, v);
  res.keep_alive(keep_alive);
  auto size = r.body.size();
  res.body() = std::move(r.body);
  res.prepare_payload();
  if (head) {
    res.body().clear();
    res.content_length(size);
  }
  return res;
}

// Answers and ends the connection (whatever of the request is still unread stays so).
asio::awaitable<void> answer_and_close(beast::tcp_stream& stream, Response r, unsigned version) {
  auto msg = to_message(r, version ? version : 11, false, false);
  stream.expires_after(kWriteTimeout);
  co_await bhttp::async_write(stream, msg, as_tuple(use_awaitable));
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Answers with an error and ends the connection.
asio::awaitable<void> answer_and_close(beast::tcp_stream& stream, Status status, std::string_view detail,
                                       unsigned version) {
  co_await answer_and_close(stream, Response::error(status, detail), version);
}

// A request the reader refused: its answer, unless the connection simply ended.
asio::awaitable<void> refuse(beast::tcp_stream& stream, const beast::error_code& ec, unsigned version) {
  if (auto status = refusal_status(ec)) co_await answer_and_close(stream, *status, refusal_detail(*status), version);
}

}  // namespace

// The HTTP loop of one connection: one request after the other while the client keeps the
// connection, until a WebSocket upgrade hands it to websocket_upgrade.
asio::awaitable<void> Server::session(std::shared_ptr<Connection> connection) {
  boost::system::error_code ep_ec;
  beast::tcp_stream& stream = connection->stream;
  const auto client = stream.socket().remote_endpoint(ep_ec);
  const std::string client_text = endpoint_text(client);
  // Answers are first written without waiting (see below).
  stream.socket().non_blocking(true, ep_ec);
  beast::flat_buffer buffer(kReadBufferLimit);
  std::string head_text;  // the answer's header, serialised
  bool first = true;

  while (true) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The route's limit is known only once the header names the path: it is applied below.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(first ? kFirstRequestTimeout : kKeepAliveTimeout);
    if (buffer.size() == 0)
      connection->waiting = first ? Connection::Waiting::first_request : Connection::Waiting::next_request;
    first = false;
    auto hec = co_await read_request(stream, buffer, parser, true, &connection->waiting);
    connection->waiting = Connection::Waiting::no;
    if (hec) {
      co_await refuse(stream, hec, 11);
      co_return;
    }

    Request req;
    req.client = client;
    req.method = std::string(parser.get().method_string());
    const unsigned version = parser.get().version();
    if (!parse_target(parser.get().target(), req)) {
      co_await answer_and_close(stream, Status::bad_request, "Invalid request target", version);
      co_return;
    }
    const bool upgrade = websocket::is_upgrade(parser.get());
    // The request's route, found once: its facts shape the access line of every answer.
    const auto match = upgrade ? Router::HttpMatch{} : router_.match(req.method, req.path);
    const RouteOptions* facts = match.options;

    if (auto refused = host_refusal(parser.get())) {
      if (auto line = access_line(client_text, req.method, req.path, req.query_string, version,
                                  static_cast<int>(*refused), facts))
        log_access(std::move(*line));
      co_await answer_and_close(stream, *refused,
                                *refused == Status::bad_request ? "Invalid Host header" : "Misdirected Request",
                                version);
      co_return;
    }
    if (auto refused = transfer_coding_refusal(parser)) {
      co_await answer_and_close(stream, *refused,
                                *refused == Status::not_implemented ? "Transfer coding not supported"
                                                                    : "Invalid HTTP request",
                                version);
      co_return;
    }

    if (upgrade) {
      boost::system::error_code nb_ec;
      stream.socket().non_blocking(false, nb_ec);  // the WebSocket side only waits for its I/O
      co_await websocket_upgrade(connection, std::move(req), parser, buffer);
      co_return;
    }

    // A request with a body is decided on its head: one that the token check or the route
    // table refuses gets its answer without a byte of its body read (nor a 100 Continue), and
    // its connection ends, as the body may still be on its way. (A preflight is the CORS
    // layer's to answer, and passes the token check: it goes on as usual.)
    const RouteOptions opts = facts ? *facts : RouteOptions{};
    const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
    if (has_body && req.method != "OPTIONS") {
      req.raw.base() = parser.get().base();
      if (auto refused = refusal(req, match)) {
        policy_.cors_decorate(req, *refused);
        if (auto line = access_line(client_text, req.method, req.path, req.query_string, version,
                                    static_cast<int>(refused->status), facts))
          log_access(std::move(*line));
        co_await answer_and_close(stream, std::move(*refused), version);
        co_return;
      }
    }
    // The body, within the route's limit and deadline, once the bodies in flight leave room
    // for it.
    if (auto len = parser.content_length(); len && *len > opts.body_limit) {
      co_await answer_and_close(stream, Status::payload_too_large, "Request body too large", version);
      co_return;
    }
    ByteBudget::Share body_share;
    if (has_body) {
      const std::size_t size = parser.chunked() ? opts.body_limit : *parser.content_length();
      auto& budget = policy_.token_presented(req) ? *body_budget_ : *open_body_budget_;
      auto share = co_await body_room(stream, budget, size, opts.read_timeout,
                                      access_line(client_text, req.method, req.path, req.query_string,
                                                  version, static_cast<int>(Status::service_unavailable), facts),
                                      version);
      if (!share) co_return;
      body_share = std::move(*share);
    }
    parser.body_limit(opts.body_limit);
    if (auto expect = parser.get()[bhttp::field::expect]; beast::iequals(expect, "100-continue")) {
      bhttp::response<bhttp::empty_body> cont{Status::continue_, version};
      stream.expires_after(kWriteTimeout);
      auto [cec, cn] = co_await bhttp::async_write(stream, cont, as_tuple(use_awaitable));
      if (cec) co_return;
    }
    stream.expires_after(opts.read_timeout);
    if (auto bec = co_await read_request(stream, buffer, parser, false)) {
      co_await refuse(stream, bec, version);
      co_return;
    }
    req.raw = parser.release();
    const bool keep_alive = req.raw.keep_alive();
    const bool head = req.method == "HEAD";

    // Whatever fails while the answer is made (a handler's failure is already a 500 of the
    // route layer) gets a 500 and ends the connection, never the session's caller.
    std::optional<bhttp::response<bhttp::string_body>> msg;
    std::shared_ptr<void> hold;  // the answer's, until it is written
    int status = 500;
    try {
      Response res = co_await handle(req, match);
      status = static_cast<int>(res.status);
      hold = std::move(res.hold);
      msg.emplace(to_message(res, version, keep_alive, head));
    } catch (const std::exception& e) {
      SPDLOG_ERROR("Exception in {} {}: {}: {}", req.method, req.path,
                   exception_type_name(e), e.what());
    }
    if (auto line = access_line(client_text, req.method, req.path, req.query_string, version, status, facts))
      log_access(std::move(*line));
    if (!msg) {
      co_await answer_and_close(stream, Status::internal_server_error, "Internal Server Error", version);
      co_return;
    }

    // The header goes out of a flat buffer with the body beside it (the serializer's own
    // composed write costs several times the rest of a small request). What the socket takes
    // at once needs no wait and no deadline; the rest is written under the write deadline.
    serialize_header(*msg, head_text);
    // (A HEAD answer's body is empty already; its Content-Length says what GET would send.)
    auto wire = wire_buffers(head_text, msg->body());
    boost::system::error_code sec;
    std::size_t sent = stream.socket().write_some(wire, sec);
    if (sec == asio::error::would_block || sec == asio::error::try_again) {
      sec = {};
      sent = 0;
    }
    if (sec) co_return;
    if (sent < head_text.size() + msg->body().size()) {
      if (sent < head_text.size()) {
        wire[0] += sent;
      } else {
        wire[1] += sent - head_text.size();
        wire[0] = asio::const_buffer();
      }
      stream.expires_after(kWriteTimeout);
      auto [wec, wn] = co_await asio::async_write(stream, wire, as_tuple(use_awaitable));
      if (wec) co_return;
    }
    if (!keep_alive) {
      boost::system::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

asio::awaitable<std::optional<ByteBudget::Share>> Server::body_room(
    beast::tcp_stream& stream, ByteBudget& budget, std::size_t size, std::chrono::seconds patience,
    std::optional<std::string> access, unsigned version) {
  auto share = co_await budget.take(size, std::chrono::steady_clock::now() + patience);
  if (share) co_return share;
  SPDLOG_WARN("request body of {} bytes refused: {} bytes of bodies are being read", size, budget.in_use());
  if (access) log_access(std::move(*access));
  co_await answer_and_close(stream, Status::service_unavailable, "Server busy, try again later", version);
  co_return std::nullopt;
}

// A WebSocket upgrade: the handshake's (small) body, the WebSocket route, its token rule,
// then the route's handler owns the connection until it ends.
asio::awaitable<void> Server::websocket_upgrade(std::shared_ptr<Connection> connection, Request req,
                                                bhttp::request_parser<bhttp::string_body>& parser,
                                                beast::flat_buffer& buffer) {
  beast::tcp_stream& stream = connection->stream;
  const unsigned version = parser.get().version();
  // A handshake carries no body worth reading: the usual limit keeps one from filling the
  // memory.
  const std::size_t limit = RouteOptions{}.body_limit;
  if (auto len = parser.content_length(); len && *len > limit) {
    co_await answer_and_close(stream, Status::payload_too_large, "Request body too large", version);
    co_return;
  }
  parser.body_limit(limit);
  ByteBudget::Share body_share;
  if (parser.chunked() || parser.content_length().value_or(0) > 0) {
    // Read before the token rule decides: it counts as a body without the token.
    auto share = co_await body_room(stream, *open_body_budget_,
                                    parser.chunked() ? limit : *parser.content_length(),
                                    RouteOptions{}.read_timeout, std::nullopt, version);
    if (!share) co_return;
    body_share = std::move(*share);
  }
  if (auto bec = co_await read_request(stream, buffer, parser, false)) {
    co_await refuse(stream, bec, version);
    co_return;
  }
  req.raw = parser.release();
  // The connection outlives its handshake: the body (which nothing reads) goes now.
  std::string().swap(req.raw.body());
  body_share.release();
  auto m = router_.match_ws(req.path);
  if (!m.handler) {
    if (auto line = access_line(req.client, req.method, req.path, req.query_string, version, 404))
      log_access(std::move(*line));
    co_await answer_and_close(stream, Status::not_found, "Not Found", version);
    co_return;
  }
  req.path_params = m.params;
  const bool allowed = !m.options->token_rule || policy_.ws_allowed(req);
  std::string log_target = loggable_path(req.path);
  if (!req.query_string.empty()) log_target += "?" + loggable_query(req.query_string);
  log_access(fmt::format("{} - \"WebSocket {}\" [{}]", endpoint_text(req.client), log_target,
                         allowed ? "accepted" : "refused"));
  auto conn = std::make_shared<WsConnection>(WsConnection::Stream(std::move(stream)), std::move(req),
                                             *m.options);
  if (!allowed) {
    co_await conn->close_and_wait(1008);
    co_return;
  }
  if (m.options->auto_accept) {
    const bool ok = co_await conn->accept();
    if (!ok) co_return;
  }
  try {
    co_await (*m.handler)(conn);
  } catch (const std::exception& e) {
    SPDLOG_ERROR("Exception in WebSocket {}: {}: {}\n{}", conn->request().path,
                 exception_type_name(e), e.what(), current_trace());
  } catch (...) {
    SPDLOG_ERROR("Exception in WebSocket {}: unknown failure", conn->request().path);
  }
  if (conn->alive()) co_await conn->close_and_wait(1000);
}

}  // namespace zeph::http
