// The live transcription relay: one `DictationRelay` per accepted recap connection of the
// desktop program ("/ws/recap/mic" or "/ws/recap/system"). It opens its own WebSocket to the
// dictation service, forwards the desktop's audio frames and control texts to it, turns the
// transcripts that come back into "transcription_update" frames on the "/ws" hub (after the
// team's vocabulary corrections) and reports the health of its hop as "recap_stream_health"
// frames. It reconnects without limit while the recap connection lasts, and a watchdog forces
// a reconnection when audio goes out but no transcript text comes back for 120 s.
//
// Everything outside this folder reaches the relay through `RelaySeams` (the routers bind
// them to the hosted-database client, the sign-in client and the hub); times and waits go
// through `RelayClock`, so tests drive the reconnect delays and the watchdog.
//
// Threading: event loop only. A relay runs three tasks (supervisor, inbound watchdog,
// sender); the sender is the only writer of the upstream socket and the route only appends
// to the bounded outbound queue, so a slow dictation service never holds up the reading of
// the desktop's audio. `_ws` is replaced only without a suspension point in between (the
// loop runs one coroutine at a time), which orders the replacements among `connect`, the
// supervisor and `close`; the sender and the watchdog tolerate a socket that has just ended.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zeph/base/result.h"
#include "zeph/base/task_handle.h"
#include "zeph/client/ws_client.h"
#include "zeph/senses/dictation_message.h"

namespace zeph::senses {

// (C++ reserves names that begin with "_" and a capital letter, so these go without it.)
inline constexpr double SYSTEM_CONNECT_DELAY_S = 0.6;  // the "system" channel waits first
inline constexpr double STALL_THRESHOLD_S = 5.0;       // incoming audio gap reported as stalled
inline constexpr double STALL_CHECK_PERIOD_S = 1.0;
// Base delay of reconnect attempt 1, 2, ... (the last one from the 7th on), plus up to
// RECONNECT_JITTER_S of random jitter.
inline constexpr double RECONNECT_BACKOFF_S[] = {0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 30.0};
inline constexpr double RECONNECT_JITTER_S = 0.5;
inline constexpr double INBOUND_IDLE_LIMIT_S = 120.0;  // no transcript text while audio flows
inline constexpr std::size_t OUTBOUND_QUEUE_CHUNKS = 40;
inline constexpr double RECENT_PUSH_WINDOW_S = 2.0;  // audio counts as flowing within this time
inline constexpr double WATCHDOG_PERIOD_S = 2.0;
inline constexpr double CLOSE_WAIT_S = 2.0;  // close(): how long each task may take to end
inline constexpr std::size_t kUpstreamMessageLimit = 8u << 20;  // 8 MiB
inline constexpr std::chrono::seconds kUpstreamPingInterval{20};
inline constexpr std::chrono::seconds kUpstreamPingTimeout{30};

// "mic" -> "me" (the agent), "system" -> "other" (the customer); nothing for another channel.
std::optional<std::string> CHANNEL_TO_SOURCE(std::string_view channel);
std::string channel_of_source(std::string_view source);  // "me" -> "mic", else "system"

// Monotonic time and waiting, and the random source of the reconnect jitter.
struct RelayClock {
  std::function<double()> now;                                      // monotonic seconds
  std::function<boost::asio::awaitable<void>(double seconds)> sleep;  // cancellable
  std::function<double()> random;                                   // uniform in [0, 1)
  std::function<std::chrono::system_clock::time_point()> utc_now;    // for the frames' times
  static RelayClock system();
};

// The team's corrections applied to each non-empty transcript text.
using TextCorrection = std::function<std::string(std::string_view)>;

using UpstreamConnect = std::function<
    boost::asio::awaitable<Result<std::shared_ptr<ws_client::Connection>>>(std::string url,
                                                                            ws_client::Options)>;

// What the relay needs from the rest of the service.
struct RelaySeams {
  std::function<std::string()> backend_url;  // NORVU_BACKEND_URL
  // The active organisation and the signed-in user (nothing / empty: none).
  std::function<boost::asio::awaitable<std::optional<std::string>>()> org_id;
  std::function<std::string()> user_id;
  // A valid hosted-database access token, or nothing.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> hosted_jwt;
  // The team's vocabulary (never fails; an absent team gives no corrections).
  std::function<boost::asio::awaitable<TextCorrection>(std::optional<std::string> team_id)>
      load_vocabulary;
  // The "/ws" hub: send one frame to every client; the number of clients.
  std::function<void(const boost::json::object&)> broadcast;
  std::function<std::size_t()> client_count;
  RelayClock clock = RelayClock::system();
  UpstreamConnect connect;  // empty: ws_client::connect
};

// The dictation service's address without its query, then the form-encoded query
// language={language}&intelligent_correction=false&stt=soniox&token={jwt}.
// base: NORVU_BACKEND_URL; "https://" becomes "wss://", "http://" becomes "ws://".
std::string build_dictation_ws_url(std::string_view base, std::string_view org_id,
                                   std::string_view user_id, std::string_view language,
                                   std::string_view jwt);
// Form encoding: ASCII letters, digits and "_.-~" stay, a blank becomes "+", every other
// byte "%XX" (upper-case hex).
std::string form_encode(std::string_view value);
// The language asked for, lower-cased; "fr" when none or empty.
std::string dictation_language(const std::optional<std::string>& language);

// The upstream address for a recap connection, or nothing when it cannot be formed (no
// service address, not signed in, no organisation, no access token).
boost::asio::awaitable<std::optional<std::string>> resolve_dictation_ws_url(
    const RelaySeams& seams, std::optional<std::string> language);

// The frames of the hub.
boost::json::object transcription_update_frame(std::string text, bool is_final,
                                               std::chrono::system_clock::time_point ts,
                                               std::string source,
                                               std::optional<std::string> recap_id);
boost::json::object stream_health_frame(std::string channel, std::string state, std::string detail,
                                        std::chrono::system_clock::time_point ts);

// Sends one "transcription_update" to every "/ws" client; warns when there is none (the frame
// is still handed over). Never fails.
void broadcast_transcription_update(const RelaySeams& seams, std::string text, bool is_final,
                                    std::chrono::system_clock::time_point ts,
                                    std::string source = "me",
                                    std::optional<std::string> recap_id = std::nullopt);

// The "upstream closed code={code} reason={reason}" texts of an ended upstream connection.
struct UpstreamEnd {
  // The close code, "1006" when the connection failed here without a close frame, or "None"
  // for a normal close or a read error.
  std::string code;
  std::string reason;  // the close reason, or "-" when empty or absent
};
UpstreamEnd describe_upstream_end(const ws_client::End& end);

class DictationRelay : public std::enable_shared_from_this<DictationRelay> {
 public:
  DictationRelay(boost::asio::any_io_executor ex, RelaySeams seams, std::string source,
                 std::string log_prefix, std::optional<std::string> recap_id,
                 std::optional<std::string> language, std::optional<std::string> team_id);
  ~DictationRelay();
  DictationRelay(const DictationRelay&) = delete;
  DictationRelay& operator=(const DictationRelay&) = delete;

  // Loads the vocabulary, opens the first upstream connection and starts the three tasks;
  // false (after a "failed" health frame) when the connection cannot be opened.
  boost::asio::awaitable<bool> connect();
  // Queue one audio frame / control text for the upstream (the oldest item goes when 40 wait).
  void push_audio(std::string bytes);
  void push_control(std::string text);
  // Ends the relay: closes the upstream socket and ends the three tasks (at most 2 s each).
  boost::asio::awaitable<void> close();

  std::size_t queued() const { return _outbound.size(); }
  std::uint64_t dropped_frames() const { return _dropped_frames; }

 private:
  struct Outbound {
    bool is_audio = true;
    std::string data;
  };

  boost::asio::awaitable<std::shared_ptr<ws_client::Connection>> _open_ws();
  void _emit_stream_health(std::string state, std::string detail = "");
  boost::asio::awaitable<void> _supervisor_loop();
  // Reads until the connection ends; the error text when it ended with an error of its own.
  boost::asio::awaitable<std::optional<std::string>> _read_loop(
      std::shared_ptr<ws_client::Connection> socket);
  boost::asio::awaitable<void> _inbound_watchdog();
  void _enqueue(Outbound item);
  boost::asio::awaitable<void> _sender_loop();
  void _set_ws(std::shared_ptr<ws_client::Connection> socket);
  // Closes a socket on a task of its own (usable from a task that is being cancelled).
  void _close_detached(std::shared_ptr<ws_client::Connection> socket);
  double now() const { return seams_.clock.now(); }
  template <boost::asio::awaitable<void> (DictationRelay::*Loop)()>
  static boost::asio::awaitable<void> hold(std::shared_ptr<DictationRelay> self) {
    co_await ((*self).*Loop)();
  }

  boost::asio::any_io_executor ex_;
  RelaySeams seams_;
  std::string source;
  std::string channel_;
  std::string prefix_;  // "[Recap WS/{channel}]"
  std::optional<std::string> recap_id, language, team_id;

  std::shared_ptr<ws_client::Connection> _ws;
  TaskHandle _supervisor_task, _watchdog_task, _sender_task;
  std::deque<Outbound> _outbound;
  // Wakes the sender: room for one token, so a burst of pushes wakes it once.
  boost::asio::experimental::channel<void(boost::system::error_code)> outbound_ready_;
  std::uint64_t _dropped_frames = 0;
  bool _closed = false;
  double _last_inbound_at = 0, _last_push_at = 0, _connected_at = 0;
  TextCorrection _vocabulary;
};

}  // namespace zeph::senses
