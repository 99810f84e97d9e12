// The service's one outgoing HTTP client: every call to an outside service goes through
// `fetch`. It runs on the caller's event loop (Beast over Asio, C++20 coroutines), speaks
// HTTP/1.1 over TCP or TLS (servers verified against the system trust store, which OpenSSL's
// default paths give, including SSL_CERT_FILE and SSL_CERT_DIR, with host-name checks),
// bounds every call by its own time-out, follows redirects when the call asks for it,
// decodes gzip and deflate answers, and either collects the body or streams it in pieces.
//
// Connections are kept alive and reused per origin (scheme, host, port): each event loop has
// a small pool of idle connections, dropped after an idle time-out; a new TLS connection to
// an origin seen before resumes its last TLS session. A pooled connection that the server
// has closed meanwhile costs nothing visible: the call is sent again once on a new
// connection when it is idempotent or when nothing of it had been sent.
//
// Threading: a call belongs to the coroutine that awaits it. Calls share the TLS context
// (made once, then only read), the pool of their event loop and the TLS sessions (both
// behind locks).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zeph/base/result.h"

namespace zeph::http_client {

using zeph::Result;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// address
  Headers headers;
  std::string body;  // sent as it stands; set Content-Type in headers (see the helpers below)
  std::chrono::milliseconds timeout{15000};  // for the whole call, redirects included
  bool follow_redirects = false;
  int max_redirects = 20;
  // Largest body collected when no on_chunk is given (decoded size).
  std::size_t body_limit = 64 * 1024 * 1024;
  // When set, the decoded body is handed over piece by piece instead of being collected;
  // returning false stops reading (the call then fails with "body aborted").
  std::function<bool(std::string_view)> on_chunk;
};

struct Response {
  int status = 0;
  Headers headers;  // as received (a decoded answer keeps its Content-Encoding header)
  std::string body;  // decoded; empty when streamed through on_chunk
  std::string url;   // the address that gave this answer, after redirects
  std::optional<std::string> header(std::string_view name) const;  // any letter case
  bool is_error() const { return status >= 400; }
};

// Performs one call. Transport failures, time-outs ("timed out"), TLS failures, a bad
// address and a body that cannot be decoded come back as the Result's error text.
boost::asio::awaitable<Result<Response>> fetch(Request request);

// Counts since the process started, for measurements: TCP connections opened, full and
// resumed TLS handshakes, and calls that went out on a pooled connection.
struct ConnectionStats {
  std::uint64_t tcp_connects = 0;
  std::uint64_t tls_full_handshakes = 0;
  std::uint64_t tls_resumed_handshakes = 0;
  std::uint64_t reused = 0;
};
ConnectionStats connection_stats();

// Body helpers: set the body and its Content-Type.
void set_json_body(Request& request, const boost::json::value& body);
void set_form_body(Request& request, const std::vector<std::pair<std::string, std::string>>& fields);

// Form encoding: blanks as "+", everything but letters, digits and _ . - ~ as %XX.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
// Percent-encoding that keeps letters, digits, "/" and _ . - ~ (blank as %20).
std::string percent_encode_path(std::string_view text);
// The address without its trailing "/" characters.
std::string strip_trailing_slashes(std::string url);
// Percent-encoding of one path segment: only letters, digits and _ . - ~ stay.
std::string percent_encode_segment(std::string_view text);

}  // namespace zeph::http_client
