// What the outgoing HTTP and WebSocket clients share: the one TLS context (the system trust
// store through OpenSSL's default paths, peers verified), name resolution bounded by a
// deadline, and a TCP or TLS connection set up to a host and port by that deadline.
//
// Threading: the TLS context is made once and only read afterwards; everything else belongs
// to the coroutine that awaits it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "zeph/base/result.h"

namespace zeph::client {

using Clock = std::chrono::steady_clock;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

boost::asio::ssl::context& tls_context();

// Where a call goes: from an absolute address whose scheme is `plain` or `secure` (TLS),
// such as "http"/"https" or "ws"/"wss". Failure texts hold no part of the address: "invalid
// URL: {reason}", "unsupported URL scheme: {scheme}", "URL without host".
struct Address {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;         // the scheme's default when the address names none
  std::string host_header;  // host and port as written
  std::string target;       // path ("/" when empty) and query
};
Result<Address> parse_address(const std::string& url, std::string_view plain, std::string_view secure);

// "timed out" for time-outs, the system's text otherwise.
std::string describe(const boost::system::error_code& ec);

bool is_ip_literal(const std::string& host);

boost::asio::awaitable<Result<boost::asio::ip::tcp::resolver::results_type>> resolve(
    const std::string& host, const std::string& port, Clock::time_point deadline);

// A TCP connection to host:port (failure texts "resolve: ...", "connect: ...", "timed out").
boost::asio::awaitable<Result<boost::beast::tcp_stream>> connect_tcp(const std::string& host,
                                                                     const std::string& port,
                                                                     Clock::time_point deadline);

// SNI and host-name verification on a TLS stream over `tcp`, then the handshake
// ("TLS handshake: ..."). The stream's expiry stays at `deadline`.
boost::asio::awaitable<Result<Done>> tls_handshake(TlsStream& stream, const std::string& host,
                                                   Clock::time_point deadline);

}  // namespace zeph::client
