#include "recap/pipeline/stream.h"

#include <pthread.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "core/result.h"

namespace norvu::recap {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

boost::json::value to_json(const StreamHealth& h) {
  boost::json::object o;
  o["channel"] = h.channel;
  o["state"] = h.state;
  o["attempt"] = h.attempt;
  o["detail"] = h.detail ? boost::json::value(*h.detail) : boost::json::value(nullptr);
  return o;
}

void emit_stream_health(const core::AppHandlePtr& app, std::string_view channel,
                        std::string_view state, std::uint32_t attempt,
                        std::optional<std::string> detail) {
  if (!app) return;
  StreamHealth h{std::string(channel), std::string(state), attempt, std::move(detail)};
  try {
    (void)app->emit_all("recap-stream-health", to_json(h));
  } catch (...) {
    // Health events are fire-and-forget.
  }
}

std::string query_encode(std::string_view value) {
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

std::string stream_address(std::uint16_t port, std::string_view path, std::string_view recap_id,
                           const std::optional<std::string>& language,
                           const std::optional<std::string>& team_id, std::string_view token) {
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws/recap/" + std::string(path) +
                    "?recap_id=" + query_encode(recap_id);
  if (language && !language->empty()) url += "&language=" + query_encode(*language);
  if (team_id && !team_id->empty()) url += "&team_id=" + query_encode(*team_id);
  url += "&token=" + query_encode(token);
  return url;
}

std::string address_without_token(std::string_view address) {
  const auto pos = address.rfind("&token=");
  return std::string(pos == std::string_view::npos ? address : address.substr(0, pos));
}

std::chrono::milliseconds backoff_delay(std::uint32_t attempt) {
  const std::uint32_t n = attempt == 0 ? 0 : std::min<std::uint32_t>(attempt - 1, 7);
  const std::int64_t ms = std::min<std::int64_t>(250LL << n, 30000);
  return std::chrono::milliseconds(ms);
}

bool wait_discarding_audio(Receiver<AudioChunk>& receiver, std::chrono::nanoseconds duration) {
  const auto deadline = Clock::now() + duration;
  AudioChunk chunk;
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    switch (receiver.recv_for(deadline - now, chunk)) {
      case RecvStatus::kClosed: return true;
      case RecvStatus::kValue: chunk.clear(); break;  // discarded
      case RecvStatus::kTimeout: return false;
    }
  }
  return false;
}

StreamState::StreamState(std::string channel_name, core::AppHandlePtr app_handle, LogFn log_fn)
    : channel(std::move(channel_name)), app(std::move(app_handle)), log(std::move(log_fn)) {
  if (channel == "system") gate.emplace();
}

void StreamState::reset_connection() {
  audio_queue.clear();
  queued_samples = 0;
  control_queue.clear();
}

bool gate_chunk(StreamState& state, const AudioChunk& chunk, SilenceGate::Clock::time_point now) {
  SilenceGate& gate = *state.gate;
  const bool open = gate.process(chunk, now);
  switch (gate.take_health_change()) {
    case SilenceGate::HealthChange::kQuietSourceFound:
      state.low_audio_reported = true;
      emit_stream_health(state.app, state.channel, "low_audio", 0, "quiet source");
      break;
    case SilenceGate::HealthChange::kHoldEnded:
      if (state.low_audio_reported) {
        state.low_audio_reported = false;
        emit_stream_health(state.app, state.channel, "ok", 0, std::nullopt);
      }
      break;
    case SilenceGate::HealthChange::kNone: break;
  }
  if (gate.take_end_of_speech()) state.control_queue.emplace_back(kEndOfSpeech);
  if (open) return true;
  state.gated_chunks = saturating_add<std::uint64_t>(state.gated_chunks, 1);
  if (state.gated_chunks % 100 == 0)
    state.log(state.prefix() + "gate dropped chunk (total gated_chunks=" +
              std::to_string(state.gated_chunks) + ")");
  return false;
}

void queue_chunk(StreamState& state, AudioChunk chunk, SilenceGate::Clock::time_point now) {
  if (chunk.empty()) return;
  if (state.gate && !gate_chunk(state, chunk, now)) return;
  state.queued_samples = saturating_add<std::size_t>(state.queued_samples, chunk.size());
  state.audio_queue.push_back(std::move(chunk));
  while (state.queued_samples > kMaxQueuedSamples && !state.audio_queue.empty()) {
    const std::size_t len = state.audio_queue.front().size();
    state.audio_queue.pop_front();
    state.queued_samples -= std::min(len, state.queued_samples);
    state.dropped_samples = saturating_add<std::uint64_t>(state.dropped_samples, len);
    if (state.dropped_samples % kMaxQueuedSamples < len)
      state.log(state.prefix() + "dropping oldest queued audio (total dropped samples=" +
                std::to_string(state.dropped_samples) + ")");
  }
}

namespace {

constexpr auto kSendTimeout = std::chrono::seconds(2);
constexpr auto kCloseTimeout = std::chrono::milliseconds(500);
constexpr auto kTurnWait = std::chrono::seconds(2);
constexpr auto kPingAfter = std::chrono::milliseconds(1500);
constexpr int kMaxRedirects = 3;

struct Target {
  std::string host;
  std::string port;
  std::string resource;  // path and query
};

Result<Target> parse_ws_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return error(parsed.error().message());
  const auto& u = *parsed;
  std::string scheme(u.scheme());
  if (scheme != "ws" && scheme != "http") return error("unsupported URL scheme \"" + scheme + "\"");
  if (!u.has_authority() || u.host().empty()) return error("empty host");
  Target t;
  t.host = std::string(u.host_address());
  t.port = u.has_port() ? std::string(u.port()) : std::string("80");
  t.resource = std::string(u.encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (u.has_query()) t.resource += "?" + std::string(u.encoded_query());
  return t;
}

// One WebSocket connection, driven synchronously: every operation runs the connection's own
// io_context until it completes. Sends carry a 2 s deadline; nothing is ever read, except by
// the library while it waits (briefly) for the answer to our close frame.
class WsConnection {
 public:
  WsConnection() { ws_.emplace(ioc_); }

  Result<void> connect(Target target) {
    for (int redirects = 0;; ++redirects) {
      beast::error_code ec;
      tcp::resolver resolver(ioc_);
      auto endpoints = resolver.resolve(target.host, target.port, ec);
      if (ec) return error(ec.message());
      auto& layer = beast::get_lowest_layer(*ws_);
      layer.expires_never();
      run([&](auto done) { layer.async_connect(endpoints, [done](beast::error_code e, auto) { done(e); }); }, ec);
      if (ec) return error(ec.message());
      websocket::response_type res;
      const std::string host = target.host + ":" + target.port;
      run([&](auto done) { ws_->async_handshake(res, host, target.resource, done); }, ec);
      if (!ec) {
        ws_->auto_fragment(false);
        return {};
      }
      const unsigned status = res.result_int();
      const auto location = res[beast::http::field::location];
      if (ec == websocket::error::upgrade_declined && status >= 300 && status < 400 &&
          !location.empty() && redirects < kMaxRedirects) {
        Target next = target;
        if (location.front() == '/') {
          next.resource = std::string(location);
        } else {
          auto parsed = parse_ws_url(location);
          if (!parsed) return error("bad redirect: " + parsed.error());
          next = parsed.value();
        }
        reset_socket();
        target = std::move(next);
        continue;
      }
      if (ec == websocket::error::upgrade_declined && status != 0)
        return error(ec.message() + " (HTTP " + std::to_string(status) + ")");
      return error(ec.message());
    }
  }

  Result<void> send_text(std::string_view text) {
    ws_->text(true);
    return send(asio::buffer(text.data(), text.size()));
  }

  Result<void> send_binary(const std::vector<unsigned char>& bytes) {
    ws_->binary(true);
    return send(asio::buffer(bytes));
  }

  Result<void> ping() {
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).expires_after(kSendTimeout);
    run([&](auto done) { ws_->async_ping({}, done); }, ec);
    if (ec) return error(ec.message());
    return {};
  }

  // A close frame without a status code; every error ignored.
  void close() {
    beast::error_code ec;
    if (!ws_->is_open()) return;
    beast::get_lowest_layer(*ws_).expires_after(kCloseTimeout);
    run([&](auto done) { ws_->async_close(websocket::close_reason{}, done); }, ec);
  }

 private:
  Result<void> send(asio::const_buffer buffer) {
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).expires_after(kSendTimeout);
    run([&](auto done) { ws_->async_write(buffer, [done](beast::error_code e, std::size_t) { done(e); }); }, ec);
    if (ec) return error(ec.message());
    return {};
  }

  template <typename Start>
  void run(Start&& start, beast::error_code& ec) {
    bool finished = false;
    start([&](beast::error_code e) {
      ec = e;
      finished = true;
    });
    ioc_.restart();
    while (!finished && ioc_.run_one() > 0) {
    }
    if (!finished) ec = asio::error::operation_aborted;
  }

  void reset_socket() {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
    ws_.emplace(ioc_);
  }

  asio::io_context ioc_;
  std::optional<websocket::stream<beast::tcp_stream>> ws_;
};

std::vector<unsigned char> to_le_bytes(const std::int16_t* samples, std::size_t n) {
  std::vector<unsigned char> bytes(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    const auto u = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<unsigned char>(u);
    bytes[2 * i + 1] = static_cast<unsigned char>(u >> 8);
  }
  return bytes;
}

enum class ConnectionEnd { kNoSender, kLost };

// Turns of one connection until a send fails or no sender is left.
ConnectionEnd run_turns(StreamState& st, WsConnection& ws, Receiver<AudioChunk>& rx) {
  auto last_send = Clock::now();
  for (;;) {
    AudioChunk chunk;
    bool no_sender = false;
    switch (rx.recv_for(kTurnWait, chunk)) {
      case RecvStatus::kValue: queue_chunk(st, std::move(chunk)); break;
      case RecvStatus::kClosed: no_sender = true; break;
      case RecvStatus::kTimeout: break;
    }
    if (no_sender) return ConnectionEnd::kNoSender;
    for (;;) {
      AudioChunk more;
      const auto status = rx.try_recv(more);
      if (status != RecvStatus::kValue) break;
      queue_chunk(st, std::move(more));
    }

    while (!st.control_queue.empty()) {
      std::string text = std::move(st.control_queue.front());
      st.control_queue.pop_front();
      if (auto r = ws.send_text(text); !r) {
        st.log(st.prefix() + "control send failed: " + r.error());
        return ConnectionEnd::kLost;
      }
      last_send = Clock::now();
    }

    while (!st.audio_queue.empty()) {
      AudioChunk next = std::move(st.audio_queue.front());
      st.audio_queue.pop_front();
      st.queued_samples -= std::min(next.size(), st.queued_samples);
      for (std::size_t off = 0; off < next.size(); off += kMaxFrameSamples) {
        const std::size_t n = std::min(kMaxFrameSamples, next.size() - off);
        if (auto r = ws.send_binary(to_le_bytes(next.data() + off, n)); !r) {
          st.log(st.prefix() + "send failed: " + r.error());
          return ConnectionEnd::kLost;
        }
        last_send = Clock::now();
      }
    }

    if (Clock::now() - last_send >= kPingAfter) {
      if (auto r = ws.ping(); !r) {
        st.log(st.prefix() + "heartbeat failed: " + r.error());
        return ConnectionEnd::kLost;
      }
      last_send = Clock::now();
    }
  }
}

void set_thread_name(const std::string& name) {
  // The system keeps at most 15 characters of a thread's name.
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

void stream_channel_loop(const std::string& channel, const std::string& address,
                         Receiver<AudioChunk> receiver, core::AppHandlePtr app, LogFn log) {
  StreamState st(channel, std::move(app), std::move(log));
  emit_stream_health(st.app, channel, "connecting", 0, std::nullopt);

  for (;;) {
    std::string failure;
    auto target = parse_ws_url(address);
    if (!target) {
      st.log(st.prefix() + "bad url " + address_without_token(address) + ": " + target.error());
    } else {
      auto ws = std::make_unique<WsConnection>();
      auto connected = ws->connect(target.value());
      if (!connected) {
        st.log(st.prefix() + "connect failed: " + connected.error());
      } else {
        if (st.attempt != 0) {
          st.log(st.prefix() + "reconnected after " + std::to_string(st.attempt) + " attempts");
          st.low_audio_reported = false;
        }
        st.attempt = 0;
        emit_stream_health(st.app, channel, "ok", 0, std::nullopt);
        st.reset_connection();
        const auto end = run_turns(st, *ws, receiver);
        ws->close();
        st.audio_queue.clear();
        st.queued_samples = 0;
        if (end == ConnectionEnd::kNoSender) return;
        st.attempt = saturating_add<std::uint32_t>(st.attempt, 1);
        emit_stream_health(st.app, channel, "reconnecting", st.attempt, "ws closed");
        if (wait_discarding_audio(receiver, backoff_delay(st.attempt))) return;
        continue;
      }
    }
    st.attempt = saturating_add<std::uint32_t>(st.attempt, 1);
    const auto delay = backoff_delay(st.attempt);
    st.log(st.prefix() + "connect failed (attempt " + std::to_string(st.attempt) + "); retrying in " +
           std::to_string(delay.count()) + " ms");
    emit_stream_health(st.app, channel, "reconnecting", st.attempt, "connect failed");
    if (wait_discarding_audio(receiver, delay)) return;
  }
}

namespace {

std::thread spawn_stream(const std::string& thread_name, std::string channel, std::string address,
                         Receiver<AudioChunk> rx, core::AppHandlePtr app) {
  try {
    return std::thread([thread_name, channel = std::move(channel), address = std::move(address),
                        rx = std::move(rx), app = std::move(app)]() mutable {
      set_thread_name(thread_name);
      try {
        stream_channel_loop(channel, address, std::move(rx), std::move(app));
      } catch (const std::exception& e) {
        log_stderr("[recap stream/" + channel + "] thread failed: " + e.what());
      }
    });
  } catch (const std::system_error& e) {
    log_stderr("spawn " + thread_name + ": " + e.what());
    std::abort();
  }
}

}  // namespace

StreamerHandle start_streamers(std::uint16_t port, const std::string& token,
                               const core::AppHandlePtr& app,
                               const std::string& recap_id, const std::optional<std::string>& language,
                               const std::optional<std::string>& team_id) {
  std::string mic_url = stream_address(port, "mic", recap_id, language, team_id, token);
  std::string sys_url = stream_address(port, "system", recap_id, language, team_id, token);
  auto [mic_tx, mic_rx] = make_channel<AudioChunk>();
  auto [sys_tx, sys_rx] = make_channel<AudioChunk>();
  StreamerHandle handle;
  handle.mic = std::move(mic_tx);
  handle.system = std::move(sys_tx);
  handle.mic_thread = spawn_stream("recap-stream-mic", "mic", std::move(mic_url), std::move(mic_rx), app);
  handle.system_thread =
      spawn_stream("recap-stream-sys", "system", std::move(sys_url), std::move(sys_rx), app);
  return handle;
}

void shutdown_streamers(StreamerHandle& handle) {
  handle.mic.reset();
  handle.system.reset();
  if (handle.mic_thread.joinable()) handle.mic_thread.join();
  if (handle.system_thread.joinable()) handle.system_thread.join();
}

}  // namespace norvu::recap
