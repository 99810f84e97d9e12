// The two audio streams to the backend ("/ws/recap/mic" and "/ws/recap/system"): addresses,
// the stream threads with their connect / reconnect / send loop and bounded send queue, the
// silence gate step of the system stream, and the "recap-stream-health" records.
// Threading: each stream thread owns its socket and all its state (StreamState); the only
// thing the two threads share is the shell handle, which may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/value.hpp>

#include "core/events.h"
#include "recap/sources/channel.h"
#include "recap/sources/log.h"
#include "recap/pipeline/silence_gate.h"

namespace norvu::recap {

inline constexpr std::size_t kMaxFrameSamples = 2880;      // 60 ms per binary frame
inline constexpr std::size_t kMaxQueuedSamples = 48000;    // one second per connection
inline constexpr std::string_view kEndOfSpeech = R"({"type":"end_of_speech"})";

struct StreamHealth {
  std::string channel;  // "mic" or "system"
  std::string state;    // "connecting", "ok", "reconnecting", "low_audio"
  std::uint32_t attempt = 0;
  std::optional<std::string> detail;
};
// Keys in this order: "channel", "state", "attempt", "detail".
boost::json::value to_json(const StreamHealth& health);

// Emits "recap-stream-health" to every window; a failed emission is ignored.
void emit_stream_health(const core::AppHandlePtr& app, std::string_view channel,
                        std::string_view state, std::uint32_t attempt,
                        std::optional<std::string> detail);

// Every byte of the UTF-8 text that is not an ASCII letter, digit, "-", ".", "_" or "~" as
// "%XX" (upper-case hexadecimal).
std::string query_encode(std::string_view value);

// "ws://127.0.0.1:{port}/ws/recap/{path}?recap_id=..[&language=..][&team_id=..]&token=..".
// path is "mic" or "system".
std::string stream_address(std::uint16_t port, std::string_view path, std::string_view recap_id,
                           const std::optional<std::string>& language,
                           const std::optional<std::string>& team_id, std::string_view token);

// The address as it may be logged: without its last pair (the token).
std::string address_without_token(std::string_view address);

// min(250 ms x 2^min(attempt - 1, 7), 30000 ms), attempt at least 1.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt);

// Waits `duration`, discarding every chunk that arrives; true as soon as no sender is left.
bool wait_discarding_audio(Receiver<AudioChunk>& receiver, std::chrono::nanoseconds duration);

// What one stream thread keeps: for the whole thread (counters, flag, gate) and for the
// current connection (the queues; reset at each connect).
struct StreamState {
  std::string channel;  // "mic" or "system"
  core::AppHandlePtr app;
  LogFn log = core::eprintln;
  std::uint32_t attempt = 0;
  std::uint64_t gated_chunks = 0;
  std::uint64_t dropped_samples = 0;
  bool low_audio_reported = false;
  std::optional<SilenceGate> gate;  // system channel only

  std::deque<AudioChunk> audio_queue;
  std::size_t queued_samples = 0;
  std::deque<std::string> control_queue;

  StreamState(std::string channel_name, core::AppHandlePtr app_handle, LogFn log_fn = core::eprintln);
  std::string prefix() const { return "[recap stream/" + channel + "] "; }
  void reset_connection();
};

// The gate step of the system stream for one non-empty chunk: true when the chunk is to be
// queued. May queue {"type":"end_of_speech"} and emit "low_audio" / "ok".
bool gate_chunk(StreamState& state, const AudioChunk& chunk, SilenceGate::Clock::time_point now);

// The queue step for one chunk taken off the channel: discards empty chunks, passes the
// system channel's through the gate, queues, and drops the oldest chunks above one second.
void queue_chunk(StreamState& state, AudioChunk chunk,
                 SilenceGate::Clock::time_point now = SilenceGate::Clock::now());

// True while the backend's port is held by the started backend; asked after each connect and
// before the upgrade request (which carries the backend token) goes out. Empty: no check.
using BackendHeld = std::function<bool()>;

// The body of one stream thread; returns once its channel has no sender left.
void stream_channel_loop(const std::string& channel, const std::string& address,
                         Receiver<AudioChunk> receiver, core::AppHandlePtr app,
                         LogFn log = core::eprintln, BackendHeld held_by_backend = {});

// The session's handles of the two streams.
struct StreamerHandle {
  Sender<AudioChunk> mic;
  Sender<AudioChunk> system;
  std::thread mic_thread;
  std::thread system_thread;
};

// Builds both addresses with the backend's port and token, creates both channels and starts
// "recap-stream-mic" and "recap-stream-sys".
StreamerHandle start_streamers(std::uint16_t port, const std::string& token,
                               const core::AppHandlePtr& app,
                               const std::string& recap_id, const std::optional<std::string>& language,
                               const std::optional<std::string>& team_id,
                               BackendHeld held_by_backend = {});

// Releases the handle's senders, then waits for the microphone thread, then the system one.
void shutdown_streamers(StreamerHandle& handle);

}  // namespace norvu::recap
