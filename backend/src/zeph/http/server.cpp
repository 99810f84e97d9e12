#include "zeph/http/server.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "zeph/base/log.h"
#include "zeph/base/text.h"

#include <cctype>
#include <limits>

namespace zeph::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr auto kFirstRequestTimeout = std::chrono::seconds(30);
constexpr auto kKeepAliveTimeout = std::chrono::seconds(75);
constexpr auto kWriteTimeout = std::chrono::seconds(30);

// Whether one "key=value" part of a query has the key "token", decoded as the query's
// reader decodes it.
bool is_token_key(std::string_view part) {
  auto key = boost::urls::make_pct_string_view(part.substr(0, part.find('=')));
  return key && key->decode(boost::urls::encoding_opts(true)) == "token";
}

// The query text for the access log: the backend token's value is never written, whatever
// the encoding of its key.
std::string loggable_query(std::string_view query) {
  std::string out;
  std::string_view rest = query;
  bool first = true;
  while (true) {
    auto amp = rest.find('&');
    auto part = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    if (part.find('=') != std::string_view::npos && is_token_key(part))
      out += "token=[redacted]";
    else
      out += part;
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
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

std::string endpoint_text(const tcp::endpoint& ep) {
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}
}  // namespace

std::optional<std::string> access_line(const tcp::endpoint& client, std::string_view method,
                                       std::string_view path, std::string_view query,
                                       unsigned version, int status) {
  std::string target = loggable_path(path);
  if (!query.empty() && path != "/api/norvu/callback") target += "?" + loggable_query(query);
  auto line = fmt::format("{} - \"{} {} HTTP/{}.{}\" {}", endpoint_text(client), method, target,
                          version / 10, version % 10, status);
  if (line.find(" / HTTP") != std::string::npos) return std::nullopt;  // the liveness polls
  return line;
}

bool parse_target(std::string_view target, Request& req) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return false;
  auto u = *parsed;
  req.raw_path = std::string(u.encoded_path());
  // Decoded bytes that are not UTF-8 become U+FFFD: handlers, logs and "/ws" frames only ever
  // see well-formed text.
  req.path = valid_utf8(u.path());
  if (req.path.empty()) req.path = "/";
  req.query_string = u.has_query() ? std::string(u.encoded_query()) : std::string();
  std::vector<std::pair<std::string, std::string>> items;
  for (auto p : u.params(boost::urls::encoding_opts(true)))
    items.emplace_back(valid_utf8(p.key), p.has_value ? valid_utf8(p.value) : "");
  req.query = Query(std::move(items));
  return true;
}

Server::Server(asio::io_context& ioc, const Router& router, const AccessPolicy& policy)
    : ioc_(ioc), router_(router), policy_(policy) {}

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
      // Out of descriptors and the like: wait a moment instead of spinning.
      SPDLOG_WARN("accept failed: {}", ec.message());
      asio::steady_timer t(ioc_, std::chrono::milliseconds(50));
      co_await t.async_wait(as_tuple(use_awaitable));
      continue;
    }
    boost::system::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    asio::co_spawn(ioc_, session(std::move(socket)), [](std::exception_ptr e) {
      if (e) SPDLOG_ERROR("connection failed: {}", describe_exception(e));
    });
  }
}

asio::awaitable<Response> Server::route(Request& req) const {
  auto m = router_.match(req.method, req.path);
  if (!m.path_known) co_return Response::error(Status::not_found, "Not Found");
  if (!m.handler) {
    std::string allow;
    for (auto& a : m.allowed) allow += (allow.empty() ? "" : ", ") + a;
    co_return Response::error(Status::method_not_allowed, "Method Not Allowed")
        .with_header("Allow", allow);
  }
  req.path_params = m.params;
  std::exception_ptr failure;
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
  if (auto pre = policy_.cors_preflight(req)) co_return std::move(*pre);
  Response res;
  if (!policy_.http_allowed(req))
    res = unauthorized();
  else
    res = co_await route(req);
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

}  // namespace

asio::awaitable<void> Server::session(tcp::socket socket) {
  boost::system::error_code ep_ec;
  auto client = socket.remote_endpoint(ep_ec);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool first = true;

  // Answers with an error and ends the connection.
  auto fail_with = [&](Status status, std::string_view detail,
                       unsigned version) -> asio::awaitable<void> {
    Response r = Response::error(status, detail);
    auto msg = to_message(r, version ? version : 11, false, false);
    stream.expires_after(kWriteTimeout);
    co_await bhttp::async_write(stream, msg, as_tuple(use_awaitable));
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  };

  while (true) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The route's limit is known only once the header names the path: it is applied below.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(first ? kFirstRequestTimeout : kKeepAliveTimeout);
    first = false;
    auto [hec, hn] =
        co_await bhttp::async_read_header(stream, buffer, parser, as_tuple(use_awaitable));
    if (hec) {
      if (hec == bhttp::error::end_of_stream || hec == beast::error::timeout ||
          hec == asio::error::eof || hec == asio::error::connection_reset ||
          hec == asio::error::operation_aborted)
        co_return;
      if (hec == bhttp::error::header_limit)
        co_await fail_with(Status::request_header_fields_too_large, "Request header too large", 11);
      else
        co_await fail_with(Status::bad_request, "Invalid HTTP request", 11);
      co_return;
    }

    Request req;
    req.client = client;
    req.method = std::string(parser.get().method_string());
    const unsigned version = parser.get().version();
    if (!parse_target(parser.get().target(), req)) {
      co_await fail_with(Status::bad_request, "Invalid request target", version);
      co_return;
    }

    // A WebSocket upgrade goes to the WebSocket routes.
    if (websocket::is_upgrade(parser.get())) {
      // A handshake carries no body worth reading: the usual limit keeps one from filling
      // the memory.
      const std::size_t limit = RouteOptions{}.body_limit;
      if (auto len = parser.content_length(); len && *len > limit) {
        co_await fail_with(Status::payload_too_large, "Request body too large", version);
        co_return;
      }
      parser.body_limit(limit);
      auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, as_tuple(use_awaitable));
      if (bec) {
        if (bec == bhttp::error::body_limit)
          co_await fail_with(Status::payload_too_large, "Request body too large", version);
        co_return;
      }
      req.raw = parser.release();
      auto m = router_.match_ws(req.path);
      if (!m.handler) {
        if (auto line = access_line(client, req.method, req.path, req.query_string, version, 404))
          log_access(std::move(*line));
        co_await fail_with(Status::not_found, "Not Found", version);
        co_return;
      }
      req.path_params = m.params;
      const bool allowed = !m.options->token_rule || policy_.ws_allowed(req);
      std::string log_target = loggable_path(req.path);
      if (!req.query_string.empty()) log_target += "?" + loggable_query(req.query_string);
      log_access(fmt::format("{} - \"WebSocket {}\" [{}]", endpoint_text(client), log_target,
                             allowed ? "accepted" : "refused"));
      auto conn = std::make_shared<WsConnection>(WsConnection::Stream(std::move(stream)),
                                                 std::move(req), *m.options);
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
      }
      if (conn->alive()) co_await conn->close_and_wait(1000);
      co_return;
    }

    // The body, within the route's limit and deadline.
    auto m = router_.match(req.method, req.path);
    RouteOptions opts = m.options ? *m.options : RouteOptions{};
    if (auto len = parser.content_length(); len && *len > opts.body_limit) {
      co_await fail_with(Status::payload_too_large, "Request body too large", version);
      co_return;
    }
    parser.body_limit(opts.body_limit);
    if (auto expect = parser.get()[bhttp::field::expect]; beast::iequals(expect, "100-continue")) {
      bhttp::response<bhttp::empty_body> cont{Status::continue_, version};
      stream.expires_after(kWriteTimeout);
      auto [cec, cn] = co_await bhttp::async_write(stream, cont, as_tuple(use_awaitable));
      if (cec) co_return;
    }
    stream.expires_after(opts.read_timeout);
    auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, as_tuple(use_awaitable));
    if (bec) {
      if (bec == bhttp::error::body_limit)
        co_await fail_with(Status::payload_too_large, "Request body too large", version);
      else if (bec != beast::error::timeout && bec != bhttp::error::end_of_stream)
        co_await fail_with(Status::bad_request, "Invalid HTTP request", version);
      co_return;
    }
    req.raw = parser.release();
    const bool keep_alive = req.raw.keep_alive();
    const bool head = req.method == "HEAD";

    Response res = co_await handle(req);
    const int status = static_cast<int>(res.status);
    if (auto line = access_line(client, req.method, req.path, req.query_string, version, status))
      log_access(std::move(*line));

    auto msg = to_message(res, version, keep_alive, head);
    stream.expires_after(kWriteTimeout);
    if (head) {
      bhttp::response_serializer<bhttp::string_body> sr(msg);
      auto [wec, wn] = co_await bhttp::async_write_header(stream, sr, as_tuple(use_awaitable));
      if (wec) co_return;
    } else {
      auto [wec, wn] = co_await bhttp::async_write(stream, msg, as_tuple(use_awaitable));
      if (wec) co_return;
    }
    if (!keep_alive) {
      boost::system::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

}  // namespace zeph::http
