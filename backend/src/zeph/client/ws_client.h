// The service's one outgoing WebSocket client (ws:// and wss://), for connections that the
// service opens to outside services. TLS peers are verified as for the HTTP client (system
// trust store, host names, SNI). Opening is bounded by one time-out; afterwards a connection
// can keep itself alive with pings of its own (an interval, and a time-out for the pong).
//
// How a connection ended is told apart the way its users need it:
//   normal_close  the peer closed with 1000, 1001 or a close frame without a code;
//   error_close   the peer closed with another code, or the connection was lost without a
//                 close frame (code 1006), a message was over the limit (1009) or the pong
//                 did not come in time (1011 "keepalive ping timeout"); these three, which
//                 no close frame announced, also say what went wrong in `error`;
//   closed_here   close() was called on this side.
//
// Threading: a connection belongs to the event loop it was opened on. One read() and one
// send at a time (sends are queued in order, so several coroutines may send), and close()
// may run beside them. Nothing here blocks the loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zeph/base/result.h"

namespace zeph::ws_client {

struct Options {
  std::size_t message_limit = 0;                        // bytes of one incoming message; 0: none
  std::chrono::milliseconds open_timeout{15000};        // resolve, connect, TLS and handshake
  std::chrono::milliseconds ping_interval{0};           // 0: no keep-alive pings
  std::chrono::milliseconds ping_timeout{0};            // pong awaited this long after a ping
  std::chrono::milliseconds close_timeout{2000};        // close(): the peer's reply awaited
  std::vector<std::pair<std::string, std::string>> headers;  // extra handshake headers
};

struct Message {
  bool is_text = true;
  std::string data;
};

struct End {
  enum Kind { open, normal_close, error_close, closed_here } kind = open;
  int code = 0;        // the close code (0: none given)
  std::string reason;  // the close reason ("" when none)
  std::string error;   // what went wrong on this side, when anything did
};

class Connection {
 public:
  virtual ~Connection() = default;
  // The next message; nothing once the connection has ended (see end()).
  virtual boost::asio::awaitable<std::optional<Message>> read() = 0;
  // Sends one message, after those sent before it; fails once the connection has ended.
  // (Two functions, not one taking a Message: g++ 12 mangles brace-made temporaries that are
  // passed to a coroutine inside co_await.)
  virtual boost::asio::awaitable<Result<Done>> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<Result<Done>> send_binary(std::string bytes) = 0;
  // Closes with a close frame and waits, bounded by close_timeout, for the peer's reply; a
  // pending read() then ends. Closing an ended connection does nothing.
  virtual boost::asio::awaitable<void> close(int code = 1000, std::string reason = {}) = 0;
  // Ends the connection at once, without a close frame: a pending read() and send end.
  // (Connections without a socket of their own, such as fakes, need not have it.)
  virtual void abort() {}
  // True while part of a message has come in and the rest has not.
  virtual bool receiving() const { return false; }
  virtual const End& end() const = 0;
  bool ended() const { return end().kind != End::open; }
};

// Opens a connection to a ws:// or wss:// address. The failure text never holds the address
// or its query (which may carry a token): "invalid URL", "resolve: ...", "connect: ...",
// "TLS handshake: ...", "handshake: ..." (with the status when the server refused the
// upgrade), "timed out".
boost::asio::awaitable<Result<std::shared_ptr<Connection>>> connect(std::string url,
                                                                    Options options = {});

}  // namespace zeph::ws_client
