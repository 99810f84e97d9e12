#include "zeph/http/websocket.h"

#include "zeph/base/log.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>

#include "zeph/base/text.h"

namespace zeph::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;

namespace {
std::atomic<std::uint64_t> g_next_id{1};
}

WsFrame::WsFrame(bool is_text, std::string payload) : text_(is_text), payload_(std::move(payload)) {
  // Beast's own frame header writer: the bytes its stream puts before a whole message sent
  // unmasked (server side), uncompressed and unfragmented, as every connection here sends.
  websocket::detail::frame_header fh{};
  fh.len = payload_.size();
  fh.key = 0;
  fh.op = text_ ? websocket::detail::opcode::text : websocket::detail::opcode::binary;
  fh.fin = true;
  fh.mask = false;
  fh.rsv1 = fh.rsv2 = fh.rsv3 = false;
  websocket::detail::write(header_, fh);
}

WsConnection::WsConnection(Stream stream, Request request, WsOptions options)
    : ws_(std::move(stream)), request_(std::move(request)), options_(options), id_(g_next_id++) {
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(5);
  if (options_.keepalive_pings) {
    t.idle_timeout = std::chrono::seconds(120);
    t.keep_alive_pings = true;
  } else {
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
  }
  ws_.set_option(t);
  ws_.read_message_max(options_.max_message);
  // Every message goes out as one frame, uncompressed (no permessage-deflate is offered):
  // the frames WsFrame builds are the ones Beast would write.
  ws_.auto_fragment(false);
}

WsConnection::~WsConnection() = default;

asio::awaitable<bool> WsConnection::accept(
    std::vector<std::pair<std::string, std::string>> headers) {
  if (accepted_) co_return true;
  if (dead_ || accepting_) co_return false;
  accepting_ = true;
  ws_.set_option(websocket::stream_base::decorator([headers](websocket::response_type& res) {
    for (auto& [k, v] : headers) res.set(k, v);
  }));
  auto self = shared_from_this();
  auto [ec] = co_await ws_.async_accept(request_.raw, as_tuple(use_awaitable));
  accepting_ = false;
  if (ec) {
    SPDLOG_DEBUG("websocket {}: handshake failed: {}", id_, ec.message());
    dead_ = true;
    co_return false;
  }
  accepted_ = true;
  // Frames queued while the handshake ran go out now.
  if (!queue_.empty() && !writing_) {
    writing_ = true;
    write_next();
  }
  co_return true;
}

asio::awaitable<std::optional<WsConnection::Message>> WsConnection::read() {
  if (dead_ || !accepted_) co_return std::nullopt;
  auto self = shared_from_this();
  auto [ec, n] = co_await ws_.async_read(buffer_, as_tuple(use_awaitable));
  if (ec) {
    SPDLOG_DEBUG("websocket {}: read ended: {}", id_, ec.message());
    if (ec == websocket::error::closed) {
      peer_code_ = ws_.reason().code == websocket::close_code::none ? 1005 : ws_.reason().code;
    } else {
      peer_code_ = 1006;
      drop();
    }
    dead_ = true;
    co_return std::nullopt;
  }
  Message m{ws_.got_text(), beast::buffers_to_string(buffer_.data())};
  buffer_.consume(buffer_.size());
  // Beast checks a text message's UTF-8 but lets one through whose last fragment is empty
  // with a sequence still open: such a message fails the connection like any other bad text.
  if (m.is_text && valid_utf8(m.data) != m.data) {
    SPDLOG_DEBUG("websocket {}: read ended: text that is not UTF-8", id_);
    peer_code_ = 1006;
    drop();
    co_return std::nullopt;
  }
  co_return m;
}

bool WsConnection::enqueue(Out out) {
  if (dead_ || closing_) return false;
  if (out.frame && !writing_ && accepted_ && queue_.empty()) {
    switch (write_direct(out)) {
      case Direct::Sent:
      case Direct::Started:
        return true;
      case Direct::Failed:
        return false;
      case Direct::Blocked:
        break;
    }
  }
  const std::size_t size = out.frame ? out.frame->payload().size() : out.reason.size();
  if (queued_bytes_ + size > options_.max_queued) {
    SPDLOG_DEBUG("websocket {}: client does not read, dropping it", id_);
    drop();
    return false;
  }
  if (!out.frame) closing_ = true;
  queued_bytes_ += size;
  queue_.push_back(std::move(out));
  if (!writing_ && !accepting_) {
    writing_ = true;
    if (accepted_) {
      write_next();
    } else {
      auto self = shared_from_this();
      asio::co_spawn(ws_.get_executor(), self->accept_then_write(), asio::detached);
    }
  }
  return true;
}

bool WsConnection::send_text(std::string text) {
  return send_frame(WsFrame::text(std::move(text)));
}
bool WsConnection::send_binary(std::string bytes) {
  return send_frame(WsFrame::binary(std::move(bytes)));
}
bool WsConnection::send_frame(std::shared_ptr<const WsFrame> frame) {
  Out out;
  out.frame = std::move(frame);
  return enqueue(std::move(out));
}

void WsConnection::close(int code, std::string reason) {
  enqueue({nullptr, code, std::move(reason)});
}

asio::awaitable<void> WsConnection::close_and_wait(int code, std::string reason) {
  auto self = shared_from_this();
  close(code, std::move(reason));
  if (!writing_ && !accepting_) co_return;
  written_.emplace(ws_.get_executor());
  written_->expires_after(std::chrono::seconds(5));
  auto [ec] = co_await written_->async_wait(as_tuple(use_awaitable));
  if (!ec) drop();  // the deadline passed: end it
}

void WsConnection::drop() {
  dead_ = true;
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).socket().close(ec);
}

asio::awaitable<void> WsConnection::accept_then_write() {
  auto self = shared_from_this();
  const bool ok = co_await accept();
  if (!ok) {
    queue_.clear();
    queued_bytes_ = 0;
  }
  write_next();
}

// A data frame straight to the socket, when neither this connection nor the WebSocket stream
// beneath it (a pong, a keepalive ping, its close frame) is writing: no write operation, no
// completion to run. The socket takes a small frame whole unless the client has stopped
// reading; when it takes only part, the rest goes out before anything else is written.
WsConnection::Direct WsConnection::write_direct(Out& out) {
  auto& tcp = ws_.next_layer();
  if (!tcp.idle() || !ws_.is_open()) return Direct::Blocked;
  beast::error_code ec;
  const auto wire = out.frame->wire();
  const std::size_t n = tcp.try_write(wire, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return Direct::Blocked;
  if (ec) {
    SPDLOG_DEBUG("websocket {}: send failed: {}", id_, ec.message());
    drop();
    return Direct::Failed;
  }
  if (n == out.frame->wire_size()) return Direct::Sent;
  writing_ = true;
  current_ = std::move(out);
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(wire);
  rest.consume(n);
  tcp.finish_write(rest,
                   [self = shared_from_this()](beast::error_code ec) { self->on_written(ec); });
  return Direct::Started;
}

// The writer: sends the queued frames in order, straight to the socket while it takes them,
// otherwise through the WebSocket stream, whose completion takes the next step. A plain
// completion chain rather than a coroutine, so nothing is started for a frame that goes out
// at once.
void WsConnection::write_next() {
  while (true) {
    if (queue_.empty() || dead_) {
      stop_writing();
      return;
    }
    Out out = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= out.frame ? out.frame->payload().size() : out.reason.size();
    if (!out.frame) {
      websocket::close_reason cr(static_cast<std::uint16_t>(out.code));
      cr.reason = std::move(out.reason);
      ws_.async_close(cr, [self = shared_from_this()](beast::error_code) {
        self->dead_ = true;
        self->drop();
        self->stop_writing();
      });
      return;
    }
    switch (write_direct(out)) {
      case Direct::Sent:
        continue;
      case Direct::Started:
        return;
      case Direct::Failed:
        stop_writing();
        return;
      case Direct::Blocked:
        break;
    }
    current_ = std::move(out);
    ws_.text(current_.frame->is_text());
    ws_.async_write(
        asio::buffer(current_.frame->payload()),
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_written(ec); });
    return;
  }
}

// The end of a frame's write that had to wait: the next step, or the end of the connection.
void WsConnection::on_written(beast::error_code ec) {
  if (ec) {
    SPDLOG_DEBUG("websocket {}: send failed: {}", id_, ec.message());
    drop();
    stop_writing();
    return;
  }
  write_next();
}

void WsConnection::stop_writing() {
  current_ = {};
  queue_.clear();
  queued_bytes_ = 0;
  writing_ = false;
  if (written_) written_->cancel();
}

}  // namespace zeph::http
