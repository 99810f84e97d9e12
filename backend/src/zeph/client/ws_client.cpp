#include "zeph/client/ws_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>


#include "zeph/client/transport.h"

namespace zeph::ws_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One send at a time, in the order they asked: a channel with room for one token.
using SendLock = asio::experimental::channel<void(boost::system::error_code)>;

template <typename Stream>
class Impl final : public Connection, public std::enable_shared_from_this<Impl<Stream>> {
 public:
  Impl(websocket::stream<Stream> ws, Options options)
      : ws_(std::move(ws)),
        options_(std::move(options)),
        send_lock_(ws_.get_executor(), 1),
        ping_timer_(std::make_shared<asio::steady_timer>(ws_.get_executor())) {}

  ~Impl() override { ping_timer_->cancel(); }

  void start_keepalive() {
    if (options_.ping_interval.count() <= 0) return;
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
    asio::co_spawn(ws_.get_executor(), keepalive(this->weak_from_this(), ping_timer_,
                                                 options_.ping_interval, options_.ping_timeout),
                   asio::detached);
  }

  asio::awaitable<std::optional<Message>> read() override {
    if (ended()) co_return std::nullopt;
    auto [ec, n] = co_await ws_.async_read(buffer_, kTuple);
    if (!ec) {
      Message m{ws_.got_text(), beast::buffers_to_string(buffer_.data())};
      buffer_.consume(buffer_.size());
      co_return m;
    }
    if (!ended()) record_failure(ec);
    co_return std::nullopt;
  }

  asio::awaitable<Result<Done>> send_text(std::string text) override {
    co_return co_await send(true, std::move(text));
  }
  asio::awaitable<Result<Done>> send_binary(std::string bytes) override {
    co_return co_await send(false, std::move(bytes));
  }

  const End& end() const override { return end_; }

  void abort() override {
    if (ended()) return;
    end_.kind = End::closed_here;
    ping_timer_->cancel();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  bool receiving() const override { return buffer_.size() > 0 || !ws_.is_message_done(); }

  asio::awaitable<void> close(int code, std::string reason) override {
    if (ended()) co_return;
    end_.kind = End::closed_here;
    end_.code = code;
    end_.reason = reason;
    ping_timer_->cancel();
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    // Bounded by the stream's handshake time-out (options_.close_timeout).
    auto [ec] = co_await ws_.async_close(why, kTuple);
    if (ec) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    }
  }

 private:
  asio::awaitable<Result<Done>> send(bool is_text, std::string data) {
    co_await send_lock_.async_send(boost::system::error_code{}, kTuple);
    struct Release {
      SendLock& lock;
      ~Release() { lock.try_receive([](boost::system::error_code) {}); }
    } release{send_lock_};
    if (ended()) co_return Result<Done>::failure("connection closed");
    ws_.text(is_text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), kTuple);
    if (ec) {
      if (!ended()) record_failure(ec);
      co_return Result<Done>::failure("write: " + client::describe(ec));
    }
    co_return Done{};
  }

  void record_failure(const boost::system::error_code& ec) {
    ping_timer_->cancel();
    // A close frame that came in says how the peer ended the connection, also when the
    // connection was gone before this side's answer could go out (a peer that drops it right
    // after its close frame).
    const auto& why = ws_.reason();
    if (ec == websocket::error::closed || why.code != websocket::close_code::none) {
      int code = static_cast<int>(why.code);
      end_.kind = (code == 0 || code == 1000 || code == 1001) ? End::normal_close : End::error_close;
      end_.code = code;
      end_.reason = std::string(why.reason.data(), why.reason.size());
      return;
    }
    end_.kind = End::error_close;
    end_.error = client::describe(ec);
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      end_.code = 1009;
      end_.reason = "message too big";
    } else {
      end_.code = 1006;  // lost without a close frame
    }
  }

  // Called when no pong came in time: the connection fails as the peer's fault.
  void keepalive_failed() {
    if (ended()) return;
    end_.kind = End::error_close;
    end_.code = 1011;
    end_.reason = "keepalive ping timeout";
    end_.error = end_.reason;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  static asio::awaitable<void> keepalive(std::weak_ptr<Impl> weak,
                                         std::shared_ptr<asio::steady_timer> timer,
                                         std::chrono::milliseconds interval,
                                         std::chrono::milliseconds timeout) {
    for (;;) {
      timer->expires_after(interval);
      auto [wec] = co_await timer->async_wait(kTuple);
      auto self = weak.lock();
      if (wec || !self || self->ended()) co_return;
      std::uint64_t before = self->pongs_;
      if (!self->pinging_) {
        self->pinging_ = true;
        websocket::ping_data payload;  // a named local: see the note on g++ 12 in the header
        auto [pec] = co_await self->ws_.async_ping(payload, kTuple);
        self->pinging_ = false;
        if (pec) co_return;  // the read side reports the failure
      }
      if (timeout.count() > 0) {
        asio::co_spawn(self->ws_.get_executor(), watch_pong(weak, before, timeout),
                       asio::detached);
      }
    }
  }

  static asio::awaitable<void> watch_pong(std::weak_ptr<Impl> weak, std::uint64_t before,
                                          std::chrono::milliseconds timeout) {
    asio::steady_timer wait(co_await asio::this_coro::executor, timeout);
    co_await wait.async_wait(kTuple);
    auto self = weak.lock();
    if (!self || self->ended()) co_return;
    if (self->pongs_ == before) self->keepalive_failed();
  }

  websocket::stream<Stream> ws_;
  Options options_;
  beast::flat_buffer buffer_;
  SendLock send_lock_;
  std::shared_ptr<asio::steady_timer> ping_timer_;
  std::uint64_t pongs_ = 0;
  bool pinging_ = false;
  End end_;
};

using client::Address;

template <typename Stream>
asio::awaitable<Result<std::shared_ptr<Connection>>> handshake(websocket::stream<Stream> ws,
                                                               const Address& a,
                                                               Options options) {
  using Out = Result<std::shared_ptr<Connection>>;
  ws.auto_fragment(false);  // every message goes out as one frame
  ws.read_message_max(options.message_limit);  // 0: no limit
  ws.set_option(websocket::stream_base::decorator(
      [headers = options.headers](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "zeph/1.0");
        for (auto& [k, v] : headers) req.set(k, v);
      }));
  websocket::response_type answer;
  auto [ec] = co_await ws.async_handshake(answer, a.host_header, a.target, kTuple);
  if (ec) {
    if (ec == websocket::error::upgrade_declined) {
      co_return Out::failure("handshake: server answered " + std::to_string(answer.result_int()));
    }
    co_return Out::failure("handshake: " + client::describe(ec));
  }
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = options.close_timeout;  // bounds the closing handshake
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;  // our own pings, with their own time-out
  ws.set_option(limits);
  auto conn = std::make_shared<Impl<Stream>>(std::move(ws), std::move(options));
  conn->start_keepalive();
  co_return std::shared_ptr<Connection>(std::move(conn));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> connect(std::string url, Options options) {
  using Out = Result<std::shared_ptr<Connection>>;
  auto address = client::parse_address(url, "ws", "wss");
  if (!address) co_return Out::failure(address.error());
  const Address& a = address.value();
  const auto deadline = client::Clock::now() + options.open_timeout;

  auto tcp = co_await client::connect_tcp(a.host, a.port, deadline);
  if (!tcp) co_return Out::failure(tcp.error());
  if (!a.tls) {
    websocket::stream<beast::tcp_stream> ws(std::move(tcp.value()));
    co_return co_await handshake(std::move(ws), a, std::move(options));
  }
  client::TlsStream tls(std::move(tcp.value()), client::tls_context());
  auto shaken = co_await client::tls_handshake(tls, a.host, deadline);
  if (!shaken) co_return Out::failure(shaken.error());
  websocket::stream<client::TlsStream> ws(std::move(tls));
  co_return co_await handshake(std::move(ws), a, std::move(options));
}

}  // namespace zeph::ws_client
