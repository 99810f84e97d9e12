// Fuzz target: the page's WebSocket bridge (net_bridge/ws_bridge.h) reading what a server
// sends, through the desktop's one WebSocket client. The bridge's connection thread connects
// to a loopback listener of this process (its backend port); the listener answers the
// handshake and then sends the input's frames, ends its side and reads until the bridge is
// done. The client runs over a TCP stream, so the server side is a real loopback socket.
//
// Input: one byte of options (bit 0: the rest is the whole answer to the upgrade request, as it
// stands), then, after a valid handshake answer, frames as fuzz/ws_frames.h reads them (bit 7
// of the length byte masks the frame).
//
// Checks: the page gets "open" first (or an error before it), messages, and exactly one
// "close" last, an "error" only right before a close 1006; texts and close reasons are UTF-8;
// and, for frames a well-behaved server sends (unmasked, no RSV, minimal lengths, valid UTF-8,
// fragments in order), exactly those messages in order and the close code and reason sent.
#include <pthread.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/text.h"
#include "net_bridge/ws_bridge.h"
#include "ws_frames.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

using fuzz_ws::Message;

bool utf8(std::string_view s) { return norvu::core::is_valid_utf8(s); }

// What the bridge hands to the page, in order; done once the "close" has come.
struct Recorder : norvu::core::EventChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<json::value> events;
  bool closed = false;

  bool send(const json::value& event) override {
    std::lock_guard lock(mutex);
    if (closed) fail("an event after the close", json::serialize(event));
    events.push_back(event);
    if (event.at("kind") == "close") closed = true;
    changed.notify_all();
    return true;
  }
  void wait_closed() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return closed; });
  }
};

struct Rig {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  norvu::net_bridge::WsBridge bridge{acceptor.local_endpoint().port()};
};

Rig& rig() {
  static Rig* r = new Rig;
  return *r;
}

// libFuzzer's timer signal may interrupt these calls: each is retried then.
template <typename Call>
void retried(Call call) {
  boost::system::error_code ec;
  do call(ec);
  while (ec == asio::error::interrupted);
  if (ec && ec != asio::error::eof && ec != asio::error::connection_reset)
    fail("the loopback connection failed", ec.message());
}

std::string text_of(const json::value& v) {
  const auto& s = v.as_string();
  return std::string(s.data(), s.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool raw = data[0] & 1;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string wire;
  fuzz_ws::Expected expected;
  if (raw)
    wire = rest;
  else
    expected = fuzz_ws::encode(rest, {false, std::size_t{16} << 20, true, &utf8}, wire);

  auto& r = rig();
  auto recorder = std::make_shared<Recorder>();
  {
    // The connection thread starts with this thread's signal mask: the timer signal stays
    // with this thread, which retries what it interrupts.
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &old);
    auto id = r.bridge.connect("ws://127.0.0.1/ws?token=t", recorder);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!id) fail("the bridge did not connect", id.error());
  }

  tcp::socket server(r.ioc);
  retried([&](auto& ec) { r.acceptor.accept(server, ec); });
  asio::streambuf request;
  retried([&](auto& ec) { asio::read_until(server, request, "\r\n\r\n", ec); });
  if (!raw) {
    websocket::stream<tcp::socket&> ws(server);
    boost::system::error_code ec;
    ws.accept(request.data(), ec);
    if (ec) fail("the bridge's upgrade request was refused", ec.message());
  }
  std::size_t sent = 0;
  retried([&](auto& ec) {
    sent += asio::write(server, asio::buffer(wire.data() + sent, wire.size() - sent), ec);
  });
  boost::system::error_code ignored;
  server.shutdown(tcp::socket::shutdown_send, ignored);
  // Whatever the client answers (pongs, its close frame) is read until it closes.
  retried([&](auto& ec) {
    ec = {};
    std::vector<char> sink(4096);
    while (!ec) server.read_some(asio::buffer(sink), ec);
  });
  server.close(ignored);
  recorder->wait_closed();
  while (r.bridge.open_count() != 0) std::this_thread::yield();

  std::lock_guard lock(recorder->mutex);
  const auto& events = recorder->events;
  const json::object& last = events.back().as_object();
  const auto code = last.at("code").to_number<std::int64_t>();
  const std::string reason = text_of(last.at("reason"));
  if (!utf8(reason)) fail("a close reason that is not UTF-8", reason);
  if (code < 1000 || code > 65535) fail("not a close code", std::to_string(code));
  std::vector<Message> got;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const auto& e = events[i].as_object();
    const auto kind = text_of(e.at("kind"));
    if (kind == "open") {
      if (i != 0) fail("an open after another event");
    } else if (kind == "error") {
      if (i + 2 != events.size() || code != 1006) fail("an error not right before a close 1006");
    } else if (kind == "text" || kind == "binary") {
      if (events.front().at("kind") != "open") fail("a message before the open");
      Message m{kind == "text", {}};
      if (m.is_text) {
        m.data = text_of(e.at("data"));
        if (!utf8(m.data)) fail("a text message that is not UTF-8", m.data);
      } else {
        for (const auto& b : e.at("data").as_array()) {
          const auto n = b.to_number<std::int64_t>();
          if (n < 0 || n > 255) fail("a byte out of range", std::to_string(n));
          m.data += static_cast<char>(n);
        }
      }
      got.push_back(std::move(m));
    } else {
      fail("an unknown event", kind);
    }
  }
  if (raw) return 0;
  if (events.front().at("kind") != "open") fail("a valid handshake not opened");
  const auto& want = expected.messages;
  if (got.size() < want.size() || (expected.exact && got.size() != want.size()))
    fail("messages lost or added",
         std::to_string(got.size()) + " of " + std::to_string(want.size()));
  for (std::size_t i = 0; i < want.size(); ++i)
    if (got[i].is_text != want[i].is_text || got[i].data != want[i].data)
      fail("a message read otherwise", got[i].data);
  if (expected.exact && (code != expected.close_code || reason != expected.close_reason))
    fail("another close", std::to_string(code) + " " + reason);
  return 0;
}
