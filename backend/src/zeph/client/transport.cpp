#include "zeph/client/transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <boost/url/parse.hpp>

#include <openssl/ssl.h>

#include "zeph/base/text.h"

namespace zeph::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

ssl::context& tls_context() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    c.set_default_verify_paths(ec);  // on failure OpenSSL's built-in store stays in use
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return ctx;
}

Result<Address> parse_address(const std::string& url, std::string_view plain, std::string_view secure) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Result<Address>::failure("invalid URL: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  auto scheme = to_lower(u.scheme());
  Address a;
  if (scheme == secure) {
    a.tls = true;
  } else if (scheme != plain) {
    return Result<Address>::failure("unsupported URL scheme: " + std::string(u.scheme()));
  }
  a.host = u.host_address();
  if (a.host.empty()) return Result<Address>::failure("URL without host");
  a.port = u.has_port() ? std::string(u.port()) : (a.tls ? "443" : "80");
  a.host_header = u.encoded_host_and_port();
  a.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) a.target += "?" + std::string(u.encoded_query());
  return a;
}

std::string describe(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return "timed out";
  return ec.message();
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

asio::awaitable<Result<tcp::resolver::results_type>> resolve(const std::string& host,
                                                             const std::string& port,
                                                             Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor, deadline);
  auto outcome = co_await (resolver.async_resolve(host, port, kTuple) || timer.async_wait(kTuple));
  if (outcome.index() == 1) co_return Result<tcp::resolver::results_type>::failure("timed out");
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) co_return Result<tcp::resolver::results_type>::failure("resolve: " + describe(ec));
  co_return results;
}

asio::awaitable<Result<beast::tcp_stream>> connect_tcp(const std::string& host,
                                                       const std::string& port,
                                                       Clock::time_point deadline) {
  auto endpoints = co_await resolve(host, port, deadline);
  if (!endpoints) co_return Result<beast::tcp_stream>::failure(endpoints.error());
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_at(deadline);
  auto [ec, ep] = co_await stream.async_connect(endpoints.value(), kTuple);
  if (ec) co_return Result<beast::tcp_stream>::failure("connect: " + describe(ec));
  stream.socket().set_option(tcp::no_delay(true), ec);
  co_return std::move(stream);
}

asio::awaitable<Result<Done>> tls_handshake(TlsStream& stream, const std::string& host,
                                            Clock::time_point deadline) {
  if (!is_ip_literal(host)) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  stream.set_verify_callback(ssl::host_name_verification(host));
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (ec) co_return Result<Done>::failure("TLS handshake: " + describe(ec));
  co_return Done{};
}

}  // namespace zeph::client
