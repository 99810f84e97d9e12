// One accepted (or about to be accepted) WebSocket connection of the server. Reading is done
// by the route's handler, one read at a time; sending never waits: a frame goes to the socket
// at once when nothing is being written and the socket takes it whole, and otherwise to an
// outgoing queue drained by one writer with one write in flight. A connection whose write
// fails, or whose queue grows beyond its limit (a client that does not read), is closed and
// reports itself dead to every later send.
//
// Threading: every member is used from the event loop's thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/detail/frame.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zeph/http/request.h"
#include "zeph/http/ws_tcp_stream.h"

namespace zeph::http {

struct WsOptions {
  bool token_rule = true;             // the backend-token rule decides before the handler runs
  bool auto_accept = true;            // accepted before the handler runs
  bool keepalive_pings = true;        // server pings on idle; off for clients that never read
  std::size_t max_message = 1 << 20;  // bytes of one incoming message
  std::size_t max_queued = 8u << 20;  // bytes waiting to be sent before the client counts as dead
};

// One outgoing data frame (a whole message), its header built once: a broadcast makes one
// and every connection it reaches sends the same bytes.
class WsFrame {
 public:
  static std::shared_ptr<const WsFrame> text(std::string payload) {
    return std::make_shared<const WsFrame>(true, std::move(payload));
  }
  static std::shared_ptr<const WsFrame> binary(std::string payload) {
    return std::make_shared<const WsFrame>(false, std::move(payload));
  }
  WsFrame(bool is_text, std::string payload);

  bool is_text() const { return text_; }
  const std::string& payload() const { return payload_; }
  // The frame as it goes on the wire: header, then payload.
  std::array<boost::asio::const_buffer, 2> wire() const {
    return {header_.data(), boost::asio::buffer(payload_)};
  }
  std::size_t wire_size() const { return header_.size() + payload_.size(); }

 private:
  bool text_;
  std::string payload_;
  boost::beast::websocket::detail::fh_buffer header_;
};

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  using Stream = boost::beast::websocket::stream<WsTcpStream>;

  WsConnection(Stream stream, Request request, WsOptions options);
  ~WsConnection();

  const Request& request() const { return request_; }
  std::uint64_t id() const { return id_; }
  bool accepted() const { return accepted_; }
  bool alive() const { return !dead_; }

  // Completes the handshake (101), with extra response headers. False when it fails.
  boost::asio::awaitable<bool> accept(
      std::vector<std::pair<std::string, std::string>> headers = {});

  struct Message {
    bool is_text = true;
    std::string data;
  };
  // The next message; nothing once the peer closed, the connection failed or was closed.
  boost::asio::awaitable<std::optional<Message>> read();
  // The close code the peer sent (after read() gave nothing), 1005 when none, 1006 when lost.
  int peer_close_code() const { return peer_code_; }

  // Queues a frame; false when the connection is dead (nothing is queued then).
  bool send_text(std::string text);
  bool send_binary(std::string bytes);
  bool send_frame(std::shared_ptr<const WsFrame> frame);
  // Queues a close frame after the frames already queued; later sends fail. Closing a
  // connection that was not accepted yet accepts it first, then closes, so the client reads
  // the code.
  void close(int code = 1000, std::string reason = {});
  // Closes and waits (bounded) until the close frame went out or the connection failed.
  boost::asio::awaitable<void> close_and_wait(int code = 1000, std::string reason = {});
  // Ends the TCP connection at once.
  void drop();

 private:
  struct Out {
    std::shared_ptr<const WsFrame> frame;  // a data frame, or nothing for a close frame
    int code = 1000;                       // of a close frame
    std::string reason;                    // of a close frame
  };
  bool enqueue(Out out);
  boost::asio::awaitable<void> accept_then_write();
  // How a data frame written straight to the socket fared.
  enum class Direct { Sent, Started, Blocked, Failed };
  Direct write_direct(Out& out);
  void write_next();
  void on_written(boost::beast::error_code ec);
  void stop_writing();

  Stream ws_;
  Request request_;
  WsOptions options_;
  std::uint64_t id_;
  boost::beast::flat_buffer buffer_;
  std::deque<Out> queue_;
  Out current_;  // the frame being written, kept alive until its write completes
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool accepted_ = false;
  bool accepting_ = false;
  bool closing_ = false;  // a close is queued or sent
  bool dead_ = false;
  int peer_code_ = 1006;
  std::optional<boost::asio::steady_timer> written_;  // signalled when the writer stops
};

using WsHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<WsConnection>)>;

}  // namespace zeph::http
