// The TCP stream under a server WebSocket connection. It passes every read and write of the
// WebSocket stream through to a beast::tcp_stream and knows whether one of its writes is under
// way, so that a whole frame, framed once, can go straight to the socket when nothing else is
// being written (`try_write`). The WebSocket stream writes every frame with a chain of writes in
// which each next write starts inside the completion of the one before, so "no write under way"
// means the bytes on the wire end on a frame boundary. When the socket takes only part of such
// a frame, the rest is owed (`finish_write`): writes of the WebSocket stream (pongs, keepalive
// pings, close frames) and its teardown wait until it is out.
//
// Threading: every member is used from the event loop's thread only.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <utility>

namespace zeph::http {

class WsTcpStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit WsTcpStream(next_layer_type stream)
      : next_(std::move(stream)), gate_(next_.get_executor()) {
    gate_.expires_at(boost::asio::steady_timer::time_point::max());
    // Only `try_write` writes synchronously; it must never wait.
    boost::system::error_code ec;
    next_.socket().non_blocking(true, ec);
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteSome<ConstBuffers>{*this, buffers}, token, next_);
  }

  // No write is under way and nothing is owed: bytes written now start a frame.
  bool idle() const noexcept { return writes_ == 0 && !owed_; }
  bool owed() const noexcept { return owed_; }

  // Writes what the socket takes of `buffers` right now, without waiting; the bytes written
  // (0 with `would_block` when it takes none). Only while idle().
  template <class ConstBuffers>
  std::size_t try_write(const ConstBuffers& buffers, boost::system::error_code& ec) {
    return next_.socket().write_some(buffers, ec);
  }

  // Writes `rest`, the end of a frame `try_write` started, then calls `done(ec)`; the
  // WebSocket stream's writes wait meanwhile. The caller keeps `rest` alive until then.
  template <class ConstBuffers, class Handler>
  void finish_write(const ConstBuffers& rest, Handler done) {
    owed_ = true;
    boost::asio::async_write(
        next_, rest,
        [this, done = std::move(done)](boost::system::error_code ec, std::size_t) mutable {
          owed_ = false;
          gate_.cancel();
          done(ec);
        });
  }

  // Completes once nothing is owed.
  template <class Token>
  auto async_wait_owed(Token&& token) {
    return boost::asio::async_compose<Token, void()>(WaitOwed{*this}, token, next_);
  }

 private:
  struct WaitOwed {
    WsTcpStream& s;
    template <class Self>
    void operator()(Self& self, boost::system::error_code = {}) {
      if (s.owed_) {
        s.gate_.async_wait(std::move(self));
        return;
      }
      self.complete();
    }
  };

  template <class ConstBuffers>
  struct WriteSome {
    WsTcpStream& s;
    ConstBuffers buffers;
    bool started = false;
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        if (s.owed_) {
          s.gate_.async_wait(std::move(self));
          return;
        }
        started = true;
        ++s.writes_;
        s.next_.async_write_some(buffers, std::move(self));
        return;
      }
      --s.writes_;
      self.complete(ec, n);
    }
  };

  next_layer_type next_;
  boost::asio::steady_timer gate_;  // never expires; cancelled when what was owed is out
  int writes_ = 0;                  // writes of the WebSocket stream under way
  bool owed_ = false;               // the rest of a frame started by try_write is going out
};

// The WebSocket stream's teardown of this layer: the one of the TCP stream beneath, once
// nothing is owed.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, WsTcpStream& stream, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  if (!stream.owed()) {
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
    return;
  }
  stream.async_wait_owed(
      [role, &stream, handler = std::forward<TeardownHandler>(handler)]() mutable {
        async_teardown(role, stream.next_layer(), std::move(handler));
      });
}

inline void teardown(boost::beast::role_type role, WsTcpStream& stream,
                     boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace zeph::http
