// Round-trip latency of 1 KB text messages through the WebSocket bridge (ws_send, the
// connection thread, the echo server, the text event back on the page's side) beside a direct
// blocking Beast client to the same echo server, measured alternately in the same run.
// Reports p50 and p99 of both and their ratio.
//   BM_RoundTrip1KB          the page's side is a thread waiting on a condition variable: the
//                            bridge and its two thread hand-offs alone
//   BM_RoundTrip1KB_MainLoop the page's side is a GLib main loop, as in the program: ws_send is
//                            called from it, and each event is written into the script that
//                            delivers it and handed to the loop by the shell's main-loop queue
#include <benchmark/benchmark.h>

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "net_bridge/ws_bridge.h"
#include "shell/main_loop_queue.h"
#include "shell/shell.h"
#include "support/ws_test_server.h"

namespace {

namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;

void echo(norvu::test::ScriptedWsServer::Session& s) {
  boost::beast::flat_buffer buffer;
  boost::beast::error_code ec;
  while (true) {
    s.ws.read(buffer, ec);
    if (ec) return;
    s.ws.text(s.ws.got_text());
    s.ws.write(buffer.data(), ec);
    if (ec) return;
    buffer.consume(buffer.size());
  }
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Takes each event's text as the shell does (serialising the ones that come as values) and
// wakes the waiting sender on each text. The waiter is woken after the lock is released, so it
// never wakes only to block on the lock the sender still holds: that cost belongs to this
// stand-in, not to the bridge.
class SignalChannel : public norvu::core::EventChannel {
 public:
  bool send(const boost::json::value& message) override {
    return send_text(boost::json::serialize(message));
  }
  bool send_text(std::string text) override {
    {
      std::lock_guard lock(mutex_);
      if (starts_with(text, R"({"kind":"text")")) ++texts_;
      if (starts_with(text, R"({"kind":"open")")) open_ = true;
    }
    cv_.notify_all();
    return true;
  }
  void wait_open() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }
  void wait_texts(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return texts_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t texts_ = 0;
  bool open_ = false;
};

// The page's side as the program has it: a GLib main context, iterated by the thread that
// sends; each event becomes the script the shell evaluates and reaches the context through
// the shell's queue. The thread that constructs it owns the context.
class MainLoopChannel : public norvu::core::EventChannel {
 public:
  MainLoopChannel() : context_(g_main_context_new()) {
    g_main_context_acquire(context_);
    queue_ = std::make_unique<norvu::shell::MainLoopQueue>(context_);
  }
  ~MainLoopChannel() override {
    queue_.reset();
    g_main_context_release(context_);
    g_main_context_unref(context_);
  }
  bool send(const boost::json::value& message) override {
    return send_text(boost::json::serialize(message));
  }
  bool send_text(std::string json_text) override {
    std::string script = norvu::shell::channel_script(1, json_text);
    queue_->post([this, script = std::move(script)] {
      // Looked at in place: copying the script is no part of delivering it.
      const std::string_view record = std::string_view(script).substr(script.find(',') + 1);
      if (starts_with(record, R"({"kind":"text")")) ++texts_;
      if (starts_with(record, R"({"kind":"open")")) open_ = true;
    });
    return true;
  }
  void wait_open() {
    while (!open_) g_main_context_iteration(context_, TRUE);
  }
  void wait_texts(std::size_t n) {
    while (texts_ < n) g_main_context_iteration(context_, TRUE);
  }

 private:
  GMainContext* context_;
  std::unique_ptr<norvu::shell::MainLoopQueue> queue_;
  std::size_t texts_ = 0;  // the context's thread only
  bool open_ = false;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

template <typename Channel>
void round_trip(benchmark::State& state) {
  norvu::test::ScriptedWsServer server(echo);
  norvu::net_bridge::WsBridge bridge(server.port());
  const std::string message(1024, 'm');

  // The direct client.
  boost::asio::io_context io;
  websocket::stream<boost::asio::ip::tcp::socket> direct(io);
  direct.next_layer().connect(
      {boost::asio::ip::make_address_v4("127.0.0.1"), server.port()});
  direct.auto_fragment(false);
  direct.handshake("127.0.0.1", "/ws");
  direct.text(true);
  boost::beast::flat_buffer buffer;

  // The bridge.
  auto channel = std::make_shared<Channel>();
  auto id = bridge.connect("ws://127.0.0.1/ws", channel).value();
  channel->wait_open();

  std::vector<double> direct_us, bridge_us;
  std::size_t texts = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    direct.write(boost::asio::buffer(message));
    direct.read(buffer);
    const bool echoed = buffer.size() == message.size();
    buffer.consume(buffer.size());
    auto t1 = Clock::now();
    if (!echoed) {
      state.SkipWithError("the direct client did not get the message back whole");
      break;
    }
    bridge.send(id, message, std::nullopt);
    channel->wait_texts(++texts);
    auto t2 = Clock::now();
    direct_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bridge_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  bridge.close(id);
  boost::beast::error_code ec;
  direct.close(websocket::close_code::normal, ec);

  const double d50 = percentile(direct_us, 0.50), d99 = percentile(direct_us, 0.99);
  const double b50 = percentile(bridge_us, 0.50), b99 = percentile(bridge_us, 0.99);
  state.counters["direct_p50_us"] = d50;
  state.counters["direct_p99_us"] = d99;
  state.counters["bridge_p50_us"] = b50;
  state.counters["bridge_p99_us"] = b99;
  state.counters["ratio_p50"] = b50 / d50;
  state.counters["ratio_p99"] = b99 / d99;
}

void BM_RoundTrip1KB(benchmark::State& state) { round_trip<SignalChannel>(state); }
void BM_RoundTrip1KB_MainLoop(benchmark::State& state) { round_trip<MainLoopChannel>(state); }
BENCHMARK(BM_RoundTrip1KB)->Iterations(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RoundTrip1KB_MainLoop)->Iterations(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
