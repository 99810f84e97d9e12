#include "net_bridge/ws_bridge.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>

#include "core/text.h"
#include "net_bridge/json_bytes.h"
#include "platform/ws_client.h"

namespace norvu::net_bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// How long a connection that has ended still lets the closing handshake finish before its
// socket is closed. The page has had its last event already.
constexpr auto kCloseLinger = std::chrono::milliseconds(1000);

struct OutText {
  std::string text;
};
struct OutBinary {
  std::vector<std::uint8_t> bytes;
};
struct OutClose {};
using OutMsg = std::variant<OutText, OutBinary, OutClose>;

// One connection's outgoing queue. push() never blocks; it fails once the receiving end is
// closed. The receiver registers a wake function, run when a message is queued and no wake
// is outstanding, so the connection thread writes it at once; a burst of messages costs one
// wake. The wake stays outstanding until try_pop() finds the queue empty. The sender runs the
// wake after it has released every lock it holds, so the woken thread finds none of them
// still taken; the function must therefore stay safe to call after close() (it holds what it
// needs alive).
class OutQueue {
 public:
  using Wake = std::shared_ptr<const std::function<void()>>;

  // Queues msg; false when the receiving end is closed. The wake to run, if any, is left in
  // `wake` for the caller to run once it holds no lock (the table's included).
  bool push(OutMsg msg, Wake& wake) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(msg));
    if (!wake_pending_ && wake_) {
      wake_pending_ = true;
      wake = wake_;
    }
    return true;
  }
  std::optional<OutMsg> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
      wake_pending_ = false;
      return std::nullopt;
    }
    OutMsg msg = std::move(items_.front());
    items_.pop_front();
    return msg;
  }
  void set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::make_shared<const std::function<void()>>(std::move(wake));
  }
  // Drops the receiving end: queued messages are discarded, later pushes fail.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
    wake_ = nullptr;
  }

 private:
  std::mutex mutex_;
  std::deque<OutMsg> items_;
  Wake wake_;
  bool wake_pending_ = false;
  bool closed_ = false;
};

}  // namespace

struct WsBridge::Table {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<OutQueue>> connections;
  std::atomic<std::uint64_t> next_id{1};
};

namespace {

using platform::ws::UrlFailure;
using platform::ws::WsClient;
using platform::ws::WsUrl;

Result<WsUrl> parse_bridge_url(const std::string& url) {
  auto parsed = platform::ws::parse_ws_url(url, {boost::urls::scheme::ws, boost::urls::scheme::wss});
  if (parsed) return *parsed.url;
  switch (parsed.failure.kind) {
    case UrlFailure::Kind::kScheme: return error("URL error: URL scheme not supported");
    case UrlFailure::Kind::kNoHost: return error("URL error: no host name in the URL");
    case UrlFailure::Kind::kSyntax: break;
  }
  return error("URL error: " + parsed.failure.detail);
}

boost::json::value close_event(const platform::ws::CloseStatus& status) {
  return ws_close_event(status.code, status.reason);
}

// One bridge connection, run on its own thread. All members belong to that thread; the only
// entry from other threads is the queue's wake, which posts to the client's context. The wake
// shares that context, so a wake that races with the end of the connection posts to a context
// that never runs again.
class Connection {
 public:
  Connection(BackendGate gate, std::string url, core::EventChannelPtr channel,
             std::shared_ptr<OutQueue> queue)
      : gate_(std::move(gate)), url_(std::move(url)), channel_(std::move(channel)),
        queue_(std::move(queue)) {}

  void run() {
    if (connect_and_handshake()) {
      // Set only now: the handshake runs without the context, so nothing may be posted to it
      // before; what the page queued meanwhile is sent by the drain() below.
      queue_->set_wake([this, io = client_.shared_context()] { asio::post(*io, [this] { drain(); }); });
      deliver(ws_open_event());  // a failed delivery is ignored
      start_read();
      watch_closing();
      drain();
      client_.context().run();
    }
    queue_->close();
  }

 private:
  bool fail_before_open(const std::string& message) {
    deliver(ws_error_event(message));
    deliver(ws_close_event(1006, ""));
    return false;
  }

  bool connect_and_handshake() {
    if (auto ec =
            client_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), gate_.port)))
      return fail_before_open(ec.message());
    // Checked once connected: the listener that took the connection is the one checked.
    if (!gate_.open()) return fail_before_open(backend_gate_refusal(gate_.port));
    // Small messages go out at once, not held back for the acknowledgement of the last one.
    client_.set_no_delay();
    auto target = parse_bridge_url(url_);
    if (!target) return fail_before_open(target.error());
    if (auto outcome = client_.handshake(target->host_and_port, target->resource, false); !outcome)
      return fail_before_open(outcome.ec.message());
    // Server close frames reach the page as soon as they arrive, before the closing handshake
    // and the TCP teardown run their course.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close || ended_) return;
      finish(close_event(platform::ws::close_status(ws_.reason())));
      linger();
    });
    return true;
  }

  bool deliver(const boost::json::value& event) { return channel_ && channel_->send(event); }
  bool deliver(std::string event_text) {
    return channel_ && channel_->send_text(std::move(event_text));
  }

  void start_read() {
    ws_.async_read(in_, [this](beast::error_code ec, std::size_t n) { on_read(ec, n); });
  }

  void on_read(beast::error_code ec, std::size_t n) {
    if (ended_) {
      if (ec) shut();  // the closing handshake has run its course
      return;
    }
    if (!ec) {
      bool delivered;
      auto data = in_.data();
      if (ws_.got_text()) {
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        // Beast checks a text message's UTF-8 but lets one through whose last fragment is
        // empty with a sequence still open: such a text fails the connection like any other
        // bad text, and never reaches the page.
        if (!core::is_valid_utf8(text)) {
          const beast::error_code bad = websocket::error::bad_frame_payload;
          deliver(ws_error_event(bad.message()));
          finish(ws_close_event(1006, ""));
          return shut();
        }
        delivered = deliver(ws_text_event(text));
      } else {
        delivered = deliver(
            ws_binary_event(static_cast<const std::uint8_t*>(data.data()), data.size()));
      }
      in_.consume(n);
      if (!delivered) return finish_silently();
      return read_when_room();
    }
    // A close frame is normally reported by the control callback already.
    const auto status = platform::ws::close_status(ec, ws_.reason());
    if (status.lost) deliver(ws_error_event(ec.message()));
    finish(close_event(status));
    shut();
  }

  // The next read waits until the page has taken enough of what it was sent: a page that does
  // not keep up holds back the server rather than the program's memory. Meanwhile the page's
  // own messages still go out. The wait keeps the context running; should the channel drop it
  // unrun, the context may end (the channel is gone).
  void read_when_room() {
    struct Resume {
      std::shared_ptr<asio::io_context> io;
      asio::executor_work_guard<asio::io_context::executor_type> work;  // released before io
    };
    auto resume = std::make_shared<Resume>(
        Resume{client_.shared_context(), asio::make_work_guard(client_.context())});
    channel_->when_room([this, resume] {
      asio::post(*resume->io, [this] {
        if (!ended_) start_read();
      });
    });
  }

  void drain() {
    if (ended_ || writing_) return;
    auto msg = queue_->try_pop();
    if (!msg) return;
    if (std::holds_alternative<OutClose>(*msg)) {
      // A close frame without status code; the page does not wait for the server's reply.
      finish(ws_close_event(1000, ""));
      ws_.async_close(websocket::close_reason{}, [this](beast::error_code) { shut(); });
      linger();
      return;
    }
    writing_ = true;
    out_ = std::move(*msg);
    asio::const_buffer payload;
    if (auto* text = std::get_if<OutText>(&out_)) {
      ws_.text(true);
      payload = asio::buffer(text->text);
    } else {
      ws_.binary(true);
      payload = asio::buffer(std::get<OutBinary>(out_).bytes);
    }
    // A failed write is not reported: the broken connection shows at the next read.
    ws_.async_write(payload, [this](beast::error_code, std::size_t) {
      writing_ = false;
      drain();
    });
  }

  // The connection has ended with this last event: no further events, queue closed.
  void finish(const boost::json::value& last_event) {
    ended_ = true;
    queue_->close();
    deliver(last_event);
  }
  void finish_silently() {
    ended_ = true;
    queue_->close();
    shut();
  }

  // When the client fails the connection (a protocol violation from the server), it sends a
  // close frame and then reads until the server closes TCP before the read completes. A server
  // that never does would hold the thread: after a full period in that state the reading side
  // is shut, which completes the read with its original failure.
  void watch_closing() {
    watch_.expires_after(kCloseLinger);
    watch_.async_wait([this](beast::error_code ec) {
      if (ec || ended_) return;
      if (!ws_.is_open()) {
        if (closing_seen_) {
          beast::error_code ignored;
          client_.socket().shutdown(tcp::socket::shutdown_receive, ignored);
          return;
        }
        closing_seen_ = true;
      }
      watch_closing();
    });
  }

  void linger() {
    linger_.expires_after(kCloseLinger);
    linger_.async_wait([this](beast::error_code ec) {
      if (!ec) shut();
    });
  }

  void shut() {
    beast::error_code ignored;
    client_.socket().close(ignored);
    linger_.cancel();
    watch_.cancel();
  }

  BackendGate gate_;
  std::string url_;
  core::EventChannelPtr channel_;
  std::shared_ptr<OutQueue> queue_;
  WsClient client_{1};
  WsClient::Stream& ws_ = client_.stream();
  asio::steady_timer linger_{client_.context()};
  asio::steady_timer watch_{client_.context()};
  beast::flat_buffer in_;
  OutMsg out_;  // the message being written
  bool writing_ = false;
  bool ended_ = false;
  bool closing_seen_ = false;
};

// The thread keeps the table alive: it removes its id when the connection ends.
void ws_connection_thread(std::shared_ptr<WsBridge::Table> table, BackendGate gate,
                          std::uint64_t id, std::string url, core::EventChannelPtr channel,
                          std::shared_ptr<OutQueue> queue) {
  {
    Connection connection(std::move(gate), std::move(url), std::move(channel), queue);
    connection.run();
  }
  std::lock_guard lock(table->mutex);
  table->connections.erase(id);
}

}  // namespace

WsBridge::WsBridge(std::uint16_t backend_port, std::function<bool()> held_by_backend)
    : gate_{backend_port, std::move(held_by_backend)}, table_(std::make_shared<Table>()) {}

Result<std::uint64_t> WsBridge::connect(const std::string& url, core::EventChannelPtr on_event) {
  const std::uint64_t id = table_->next_id.fetch_add(1);
  auto queue = std::make_shared<OutQueue>();
  auto& table = *table_;
  {
    std::lock_guard lock(table.mutex);
    table.connections[id] = queue;
  }
  try {
    std::thread(ws_connection_thread, table_, gate_, id, url, std::move(on_event), queue).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(table.mutex);
    table.connections.erase(id);
    return error(std::string("failed to spawn ws thread: ") + e.what());
  }
  return id;
}

std::size_t WsBridge::open_count() {
  std::lock_guard lock(table_->mutex);
  return table_->connections.size();
}

Result<void> WsBridge::send(std::uint64_t id, std::optional<std::string> text,
                            std::optional<std::vector<std::uint8_t>> binary) {
  OutQueue::Wake wake;
  {
    auto& table = *table_;
    std::lock_guard lock(table.mutex);
    auto it = table.connections.find(id);
    if (it == table.connections.end()) return error("ws connection not found");
    bool queued = true;
    if (text) queued = it->second->push(OutText{std::move(*text)}, wake);
    else if (binary) queued = it->second->push(OutBinary{std::move(*binary)}, wake);
    if (!queued) return error("sending on a closed channel");
  }
  if (wake) (*wake)();
  return {};
}

Result<void> WsBridge::close(std::uint64_t id) {
  OutQueue::Wake wake;
  {
    auto& table = *table_;
    std::lock_guard lock(table.mutex);
    auto it = table.connections.find(id);
    if (it != table.connections.end()) it->second->push(OutClose{}, wake);
  }
  if (wake) (*wake)();
  return {};
}

boost::json::value ws_open_event() {
  boost::json::object event;
  event["kind"] = "open";
  return event;
}

std::string ws_text_event(std::string_view data) {
  return json_string_record(R"({"kind":"text","data":)", data);
}

std::string ws_binary_event(const std::uint8_t* data, std::size_t size) {
  return byte_array_record(R"({"kind":"binary","data":)", data, size);
}

boost::json::value ws_close_event(std::uint16_t code, std::string_view reason) {
  boost::json::object event(3);
  event["kind"] = "close";
  event["code"] = code;
  event["reason"] = reason;
  return event;
}

boost::json::value ws_error_event(std::string_view message) {
  boost::json::object event(2);
  event["kind"] = "error";
  event["message"] = message;
  return event;
}

}  // namespace norvu::net_bridge
