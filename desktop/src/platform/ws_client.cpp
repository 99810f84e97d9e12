#include "platform/ws_client.h"

#include <algorithm>
#include <string_view>

#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>

namespace norvu::platform::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// No character of the decoded name is one the URL standard forbids in a domain ("%0d%0a"
// decodes to a line break).
bool is_domain_text(std::string_view name) {
  constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return std::none_of(name.begin(), name.end(), [&](unsigned char c) {
    return c <= 0x20 || c == 0x7f ||
           kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

}  // namespace

ParsedUrl parse_ws_url(std::string_view text, std::initializer_list<boost::urls::scheme> schemes) {
  ParsedUrl out;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    out.failure = {UrlFailure::Kind::kSyntax, parsed.error().message()};
    return out;
  }
  const auto& u = *parsed;
  const auto scheme = u.scheme_id();
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) {
    out.failure = {UrlFailure::Kind::kScheme, std::string(u.scheme())};
    return out;
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    out.failure = {UrlFailure::Kind::kNoHost, {}};
    return out;
  }
  // The parser lets a port run into the path ("ws://h:8x/p" as port 8, path "x/p"); after an
  // authority the path is empty or starts with "/".
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') {
    out.failure = {UrlFailure::Kind::kSyntax, "invalid character after the host or port"};
    return out;
  }
  WsUrl url;
  url.host = std::string(u.host_address());
  // A name is used decoded (to resolve, and in a Host field).
  if (u.host_type() == boost::urls::host_type::name && !is_domain_text(url.host)) {
    out.failure = {UrlFailure::Kind::kSyntax, "invalid host"};
    return out;
  }
  const bool secure = scheme == boost::urls::scheme::wss || scheme == boost::urls::scheme::https;
  // An empty port ("ws://h:/") is the scheme's default, as in the URL standard.
  url.port = u.has_port() && !u.port().empty() ? std::string(u.port())
                                               : std::string(secure ? "443" : "80");
  url.host_and_port = std::string(u.encoded_host_and_port());
  url.resource = std::string(u.encoded_path());
  if (url.resource.empty()) url.resource = "/";
  if (u.has_query()) url.resource += "?" + std::string(u.encoded_query());
  out.url = std::move(url);
  return out;
}

CloseStatus close_status(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return {1005, ""};
  // The reason may hold NUL bytes: it is taken by its size.
  return {static_cast<std::uint16_t>(reason.code),
          std::string(reason.reason.data(), reason.reason.size())};
}

CloseStatus close_status(const beast::error_code& ec, const websocket::close_reason& reason) {
  if (ec == websocket::error::closed) return close_status(reason);
  if (ec == websocket::error::bad_close_code) return {1002, "Protocol violation"};
  return {1006, "", true};
}

WsClient::WsClient(int concurrency_hint)
    : io_(std::make_shared<asio::io_context>(concurrency_hint)) {
  ws_.emplace(*io_);
}

// Starts one asynchronous operation and runs the context until it has completed.
template <typename Start>
beast::error_code WsClient::run(Start&& start) {
  beast::error_code ec;
  bool finished = false;
  start([&](beast::error_code e) {
    ec = e;
    finished = true;
  });
  io_->restart();
  while (!finished && io_->run_one() > 0) {
  }
  if (!finished) ec = asio::error::operation_aborted;
  return ec;
}

beast::error_code WsClient::connect(const std::string& host, const std::string& port) {
  beast::error_code ec;
  tcp::resolver resolver(*io_);
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return ec;
  beast::get_lowest_layer(*ws_).expires_never();
  beast::get_lowest_layer(*ws_).connect(endpoints, ec);
  return ec;
}

beast::error_code WsClient::connect(const tcp::endpoint& endpoint) {
  beast::error_code ec;
  beast::get_lowest_layer(*ws_).expires_never();
  beast::get_lowest_layer(*ws_).connect(endpoint, ec);
  return ec;
}

void WsClient::set_no_delay() {
  beast::error_code ignored;
  socket().set_option(tcp::no_delay(true), ignored);
}

HandshakeOutcome WsClient::handshake(std::string_view host, std::string_view resource,
                                     bool with_user_agent) {
  if (!with_user_agent) {
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  }
  HandshakeOutcome outcome;
  websocket::response_type res;
  ws_->handshake(res, host, resource, outcome.ec);
  if (outcome) {
    ws_->auto_fragment(false);
    return outcome;
  }
  outcome.status = res.result_int();
  outcome.location = std::string(res[beast::http::field::location]);
  return outcome;
}

void WsClient::reset() {
  beast::error_code ignored;
  socket().close(ignored);
  ws_.emplace(*io_);
}

Result<void> WsClient::send_text(std::string_view text, std::chrono::steady_clock::duration deadline) {
  ws_->text(true);
  return write(asio::buffer(text.data(), text.size()), deadline);
}

Result<void> WsClient::send_binary(const void* data, std::size_t size,
                                   std::chrono::steady_clock::duration deadline) {
  ws_->binary(true);
  return write(asio::buffer(data, size), deadline);
}

Result<void> WsClient::ping(std::chrono::steady_clock::duration deadline) {
  beast::get_lowest_layer(*ws_).expires_after(deadline);
  auto ec = run([&](auto done) { ws_->async_ping({}, done); });
  if (ec) return error(ec.message());
  return {};
}

void WsClient::close(std::chrono::steady_clock::duration deadline) {
  if (!ws_->is_open()) return;
  beast::get_lowest_layer(*ws_).expires_after(deadline);
  (void)run([&](auto done) { ws_->async_close(websocket::close_reason{}, done); });
}

Result<void> WsClient::write(asio::const_buffer buffer, std::chrono::steady_clock::duration deadline) {
  beast::get_lowest_layer(*ws_).expires_after(deadline);
  auto ec = run([&](auto done) {
    ws_->async_write(buffer, [done](beast::error_code e, std::size_t) { done(e); });
  });
  if (ec) return error(ec.message());
  return {};
}

}  // namespace norvu::platform::ws
