// The desktop program's one outgoing WebSocket client (Boost.Beast over one TCP stream), used
// by the recap streams and by the page's WebSocket bridge. What differs between them is a
// parameter here: where the TCP connection goes (an address resolved from the URL, or a fixed
// endpoint), the Host the handshake names, whether the handshake carries a user agent, and
// whether the caller drives the connection synchronously (sends with a deadline) or runs its
// io_context itself with asynchronous reads and writes.
//
// Threading: a client belongs to one thread at a time; only its io_context may be handed to
// other threads (to post work to it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/scheme.hpp>

#include "core/result.h"

namespace norvu::platform::ws {

// A WebSocket address taken apart.
struct WsUrl {
  std::string host;           // the host's address, without brackets or port
  std::string port;           // as written, else (none or empty) the scheme's default ("80", or "443" for wss/https)
  std::string host_and_port;  // the host and port exactly as written in the URL
  std::string resource;       // the path ("/" when empty) and, when present, "?" and the query
  std::string host_colon_port() const { return host + ":" + port; }
};

// Why an address was refused: the caller words it.
struct UrlFailure {
  enum class Kind { kSyntax, kScheme, kNoHost } kind;
  std::string detail;  // kSyntax: the parser's message; kScheme: the scheme as written
};

struct ParsedUrl {
  std::optional<WsUrl> url;
  UrlFailure failure{UrlFailure::Kind::kSyntax, {}};
  explicit operator bool() const { return url.has_value(); }
};

// Parses an absolute URL whose scheme (compared without regard to case) is one of `schemes`.
ParsedUrl parse_ws_url(std::string_view text, std::initializer_list<boost::urls::scheme> schemes);

// The close code and reason a connection's end is reported with.
struct CloseStatus {
  std::uint16_t code;
  std::string reason;
  bool lost = false;  // 1006: no close frame, the connection failed
};
// A close frame received: its code and reason, 1005 and "" for a frame without a code.
CloseStatus close_status(const boost::beast::websocket::close_reason& reason);
// A read that ended with `ec`: the peer's close frame (as above), 1002 "Protocol violation"
// for a close frame with a code that may not be sent, else 1006 "" (the connection was lost).
CloseStatus close_status(const boost::beast::error_code& ec,
                         const boost::beast::websocket::close_reason& reason);

// How the handshake ended: on refusal, the HTTP status (0 when none came) and its Location.
struct HandshakeOutcome {
  boost::beast::error_code ec;
  unsigned status = 0;
  std::string location;
  explicit operator bool() const { return !ec; }
  bool declined() const { return ec == boost::beast::websocket::error::upgrade_declined; }
};

class WsClient {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  // concurrency_hint 1 when only one thread ever runs the context.
  explicit WsClient(int concurrency_hint = BOOST_ASIO_CONCURRENCY_HINT_DEFAULT);
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The connection steps, each blocking and without deadline. A failed step leaves the client
  // to be reset() before it connects again.
  boost::beast::error_code connect(const std::string& host, const std::string& port);  // resolves
  boost::beast::error_code connect(const boost::asio::ip::tcp::endpoint& endpoint);
  void set_no_delay();
  // The upgrade request names `host` in its Host field and `resource` as its target; it has
  // Beast's User-Agent only when with_user_agent. Messages are then sent unfragmented.
  HandshakeOutcome handshake(std::string_view host, std::string_view resource, bool with_user_agent);
  // Closes the socket and starts over with a fresh stream (for example after a redirect).
  void reset();

  // Synchronous operations for a caller that does not run the context itself: each runs the
  // context until it completes or its deadline passes (then the connection is torn down).
  Result<void> send_text(std::string_view text, std::chrono::steady_clock::duration deadline);
  Result<void> send_binary(const void* data, std::size_t size,
                           std::chrono::steady_clock::duration deadline);
  Result<void> ping(std::chrono::steady_clock::duration deadline);
  // A close frame without a status code, once open; every failure ignored.
  void close(std::chrono::steady_clock::duration deadline);

  // For a caller that runs the context itself (asynchronous reads and writes).
  Stream& stream() { return *ws_; }
  boost::asio::io_context& context() { return *io_; }
  // Shared so that work posted from another thread never outlives the context.
  const std::shared_ptr<boost::asio::io_context>& shared_context() const { return io_; }
  boost::asio::ip::tcp::socket& socket() { return boost::beast::get_lowest_layer(*ws_).socket(); }

 private:
  Result<void> write(boost::asio::const_buffer buffer, std::chrono::steady_clock::duration deadline);
  template <typename Start>
  boost::beast::error_code run(Start&& start);

  std::shared_ptr<boost::asio::io_context> io_;
  std::optional<Stream> ws_;
};

}  // namespace norvu::platform::ws
