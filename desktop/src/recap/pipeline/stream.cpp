#include "recap/pipeline/stream.h"

#include <pthread.h>

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/ws_client.h"

namespace norvu::recap {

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

using platform::ws::UrlFailure;
using platform::ws::WsClient;
using platform::ws::WsUrl;

Result<WsUrl> parse_stream_url(std::string_view url) {
  auto parsed = platform::ws::parse_ws_url(url, {boost::urls::scheme::ws, boost::urls::scheme::http});
  if (parsed) return *parsed.url;
  switch (parsed.failure.kind) {
    case UrlFailure::Kind::kScheme: return error("unsupported URL scheme \"" + parsed.failure.detail + "\"");
    case UrlFailure::Kind::kNoHost: return error("empty host");
    case UrlFailure::Kind::kSyntax: break;
  }
  return error(parsed.failure.detail);
}

// Resolves, connects and upgrades, naming "host:port" in the Host field; follows up to three
// redirects (a Location path keeps the host). Nothing is sent on a connection while the
// backend's port is held by another process: the upgrade request carries the backend token.
Result<void> open_stream(WsClient& ws, WsUrl target, const BackendHeld& held_by_backend) {
  for (int redirects = 0;; ++redirects) {
    if (auto ec = ws.connect(target.host, target.port)) return error(ec.message());
    if (held_by_backend && !held_by_backend())
      return error("the port is not held by the started backend: nothing was sent");
    const auto outcome = ws.handshake(target.host_colon_port(), target.resource, true);
    if (outcome) return {};
    const unsigned status = outcome.status;
    const std::string& location = outcome.location;
    if (outcome.declined() && status >= 300 && status < 400 && !location.empty() &&
        redirects < kMaxRedirects) {
      WsUrl next = target;
      if (location.front() == '/') {
        next.resource = location;
      } else {
        auto parsed = parse_stream_url(location);
        if (!parsed) return error("bad redirect: " + parsed.error());
        next = parsed.value();
      }
      ws.reset();
      target = std::move(next);
      continue;
    }
    if (outcome.declined() && status != 0)
      return error(outcome.ec.message() + " (HTTP " + std::to_string(status) + ")");
    return error(outcome.ec.message());
  }
}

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
ConnectionEnd run_turns(StreamState& st, WsClient& ws, Receiver<AudioChunk>& rx) {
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
      if (auto r = ws.send_text(text, kSendTimeout); !r) {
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
        const auto bytes = to_le_bytes(next.data() + off, n);
        if (auto r = ws.send_binary(bytes.data(), bytes.size(), kSendTimeout); !r) {
          st.log(st.prefix() + "send failed: " + r.error());
          return ConnectionEnd::kLost;
        }
        last_send = Clock::now();
      }
    }

    if (Clock::now() - last_send >= kPingAfter) {
      if (auto r = ws.ping(kSendTimeout); !r) {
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
                         Receiver<AudioChunk> receiver, core::AppHandlePtr app, LogFn log,
                         BackendHeld held_by_backend) {
  StreamState st(channel, std::move(app), std::move(log));
  emit_stream_health(st.app, channel, "connecting", 0, std::nullopt);

  for (;;) {
    std::string failure;
    auto target = parse_stream_url(address);
    if (!target) {
      st.log(st.prefix() + "bad url " + address_without_token(address) + ": " + target.error());
    } else {
      auto ws = std::make_unique<WsClient>();
      auto connected = open_stream(*ws, target.value(), held_by_backend);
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
        ws->close(kCloseTimeout);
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
                         Receiver<AudioChunk> rx, core::AppHandlePtr app,
                         BackendHeld held_by_backend) {
  try {
    return std::thread([thread_name, channel = std::move(channel), address = std::move(address),
                        rx = std::move(rx), app = std::move(app),
                        held_by_backend = std::move(held_by_backend)]() mutable {
      set_thread_name(thread_name);
      try {
        stream_channel_loop(channel, address, std::move(rx), std::move(app), core::eprintln,
                            std::move(held_by_backend));
      } catch (const std::exception& e) {
        core::eprintln("[recap stream/" + channel + "] thread failed: " + e.what());
      }
    });
  } catch (const std::system_error& e) {
    core::eprintln("spawn " + thread_name + ": " + e.what());
    std::abort();
  }
}

}  // namespace

StreamerHandle start_streamers(std::uint16_t port, const std::string& token,
                               const core::AppHandlePtr& app,
                               const std::string& recap_id, const std::optional<std::string>& language,
                               const std::optional<std::string>& team_id,
                               BackendHeld held_by_backend) {
  std::string mic_url = stream_address(port, "mic", recap_id, language, team_id, token);
  std::string sys_url = stream_address(port, "system", recap_id, language, team_id, token);
  auto [mic_tx, mic_rx] = make_channel<AudioChunk>();
  auto [sys_tx, sys_rx] = make_channel<AudioChunk>();
  StreamerHandle handle;
  handle.mic = std::move(mic_tx);
  handle.system = std::move(sys_tx);
  handle.mic_thread = spawn_stream("recap-stream-mic", "mic", std::move(mic_url), std::move(mic_rx),
                                   app, held_by_backend);
  handle.system_thread = spawn_stream("recap-stream-sys", "system", std::move(sys_url),
                                      std::move(sys_rx), app, std::move(held_by_backend));
  return handle;
}

void shutdown_streamers(StreamerHandle& handle) {
  handle.mic.reset();
  handle.system.reset();
  if (handle.mic_thread.joinable()) handle.mic_thread.join();
  if (handle.system_thread.joinable()) handle.system_thread.join();
}

}  // namespace norvu::recap
