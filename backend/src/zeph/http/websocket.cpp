#include "zeph/http/websocket.h"

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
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
  std::size_t size = out.data ? out.data->size() : 0;
  if (queued_bytes_ + size > options_.max_queued) {
    SPDLOG_DEBUG("websocket {}: client does not read, dropping it", id_);
    drop();
    return false;
  }
  if (out.kind == Out::Close) closing_ = true;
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
  return enqueue({Out::Text, std::make_shared<const std::string>(std::move(text))});
}
bool WsConnection::send_text_shared(std::shared_ptr<const std::string> text) {
  return enqueue({Out::Text, std::move(text)});
}
bool WsConnection::send_binary(std::string bytes) {
  return enqueue({Out::Binary, std::make_shared<const std::string>(std::move(bytes))});
}

void WsConnection::close(int code, std::string reason) {
  enqueue({Out::Close, std::make_shared<const std::string>(std::move(reason)), code});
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

// One step of the writer: starts the write of the next queued frame, whose completion takes
// the next step. A plain completion chain rather than a coroutine, so a frame sent to an idle
// connection goes to the socket at once, without starting anything first.
void WsConnection::write_next() {
  if (queue_.empty() || dead_) {
    stop_writing();
    return;
  }
  current_ = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= current_.data ? current_.data->size() : 0;
  if (current_.kind == Out::Close) {
    websocket::close_reason cr(static_cast<std::uint16_t>(current_.code));
    cr.reason = current_.data ? *current_.data : std::string();
    ws_.async_close(cr, [self = shared_from_this()](beast::error_code) {
      self->dead_ = true;
      self->drop();
      self->stop_writing();
    });
    return;
  }
  ws_.text(current_.kind == Out::Text);
  ws_.async_write(asio::buffer(*current_.data),
                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                    if (ec) {
                      SPDLOG_DEBUG("websocket {}: send failed: {}", self->id_, ec.message());
                      self->drop();
                      self->stop_writing();
                      return;
                    }
                    self->write_next();
                  });
}

void WsConnection::stop_writing() {
  current_ = {};
  queue_.clear();
  queued_bytes_ = 0;
  writing_ = false;
  if (written_) written_->cancel();
}

}  // namespace zeph::http
