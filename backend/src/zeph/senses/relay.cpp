#include "zeph/senses/relay.h"

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <random>
#include <utility>

#include "zeph/base/iso_time.h"
#include "zeph/base/log.h"

namespace zeph::senses {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;

std::optional<std::string> CHANNEL_TO_SOURCE(std::string_view channel) {
  if (channel == "mic") return std::string("me");
  if (channel == "system") return std::string("other");
  return std::nullopt;
}

std::string channel_of_source(std::string_view source) {
  return source == "me" ? "mic" : "system";
}

RelayClock RelayClock::system() {
  RelayClock c;
  c.now = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  c.sleep = [](double seconds) { return sleep_seconds(seconds); };
  c.random = [] {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  };
  c.utc_now = [] { return std::chrono::system_clock::now(); };
  return c;
}

// ---------------------------------------------------------------------------------------
// The upstream address

std::string form_encode(std::string_view value) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(value, boost::urls::unreserved_chars, opts);
}

std::string dictation_language(const std::optional<std::string>& language) {
  std::string lang = language && !language->empty() ? *language : "fr";
  std::string out;
  icu::UnicodeString::fromUTF8(lang).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string build_dictation_ws_url(std::string_view base, std::string_view org_id,
                                   std::string_view user_id, std::string_view language,
                                   std::string_view jwt) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url;
  if (base.starts_with("https://")) {
    url = "wss://" + std::string(base.substr(8));
  } else if (base.starts_with("http://")) {
    url = "ws://" + std::string(base.substr(7));
  } else {
    url = std::string(base);
  }
  return fmt::format(
      "{}/voice/dictation/{}/{}?language={}&intelligent_correction=false&stt=soniox&token={}", url,
      org_id, user_id, form_encode(language), form_encode(jwt));
}

asio::awaitable<std::optional<std::string>> resolve_dictation_ws_url(
    const RelaySeams& seams, std::optional<std::string> language) {
  const std::string lang = dictation_language(language);
  const std::string base = seams.backend_url ? seams.backend_url() : std::string();
  if (base.empty()) co_return std::nullopt;
  std::optional<std::string> org;
  if (seams.org_id) org = co_await seams.org_id();
  const std::string user = seams.user_id ? seams.user_id() : std::string();
  if (!org || org->empty() || user.empty()) co_return std::nullopt;
  std::optional<std::string> jwt;
  if (seams.hosted_jwt) jwt = co_await seams.hosted_jwt();
  if (!jwt || jwt->empty()) co_return std::nullopt;
  co_return build_dictation_ws_url(base, *org, user, lang, *jwt);
}

// ---------------------------------------------------------------------------------------
// Messages and frames

json::object transcription_update_frame(std::string text, bool is_final,
                                        std::chrono::system_clock::time_point ts,
                                        std::string source, std::optional<std::string> recap_id) {
  json::object o;
  o["type"] = "transcription_update";
  o["text"] = std::move(text);
  o["is_final"] = is_final;
  o["timestamp"] = iso_utc(ts);
  o["source"] = std::move(source);
  if (recap_id)
    o["recap_id"] = std::move(*recap_id);
  else
    o["recap_id"] = nullptr;
  return o;
}

json::object stream_health_frame(std::string channel, std::string state, std::string detail,
                                 std::chrono::system_clock::time_point ts) {
  json::object o;
  o["type"] = "recap_stream_health";
  o["channel"] = std::move(channel);
  o["state"] = std::move(state);
  o["detail"] = std::move(detail);
  o["ts"] = iso_utc(ts);
  return o;
}

void broadcast_transcription_update(const RelaySeams& seams, std::string text, bool is_final,
                                    std::chrono::system_clock::time_point ts, std::string source,
                                    std::optional<std::string> recap_id) {
  try {
    if (seams.client_count && seams.client_count() == 0)
      SPDLOG_WARN("📢 No /ws clients connected — transcription will not reach the frontend");
    seams.broadcast(transcription_update_frame(std::move(text), is_final, ts, std::move(source),
                                               std::move(recap_id)));
  } catch (const std::exception& e) {
    SPDLOG_WARN("Failed to broadcast transcription: {}\n{}", e.what(), current_trace());
  }
}

UpstreamEnd describe_upstream_end(const ws_client::End& end) {
  // A connection that failed on this side (no pong in time, a message over the limit, a
  // dropped connection) got no close frame from the service.
  if (end.kind == ws_client::End::error_close && !end.error.empty()) return {"1006", "-"};
  const bool normal = end.kind == ws_client::End::open || end.code == 0 || end.code == 1000 ||
                      end.code == 1001;
  if (normal) return {"None", "-"};
  return {std::to_string(end.code), end.reason.empty() ? "-" : end.reason};
}

// ---------------------------------------------------------------------------------------
// The relay

DictationRelay::DictationRelay(asio::any_io_executor ex, RelaySeams seams, std::string source_,
                               std::string log_prefix, std::optional<std::string> recap_id_,
                               std::optional<std::string> language_,
                               std::optional<std::string> team_id_)
    : ex_(std::move(ex)),
      seams_(std::move(seams)),
      source(std::move(source_)),
      channel_(channel_of_source(source)),
      prefix_(std::move(log_prefix)),
      recap_id(std::move(recap_id_)),
      language(std::move(language_)),
      team_id(std::move(team_id_)),
      outbound_ready_(ex_, 1) {}

DictationRelay::~DictationRelay() = default;

asio::awaitable<std::shared_ptr<ws_client::Connection>> DictationRelay::_open_ws() {
  // Resolved at every attempt: a reconnection uses a fresh access token and the current
  // organisation.
  auto url = co_await resolve_dictation_ws_url(seams_, language);
  if (!url) co_return nullptr;
  ws_client::Options options;
  options.message_limit = kUpstreamMessageLimit;
  options.ping_interval = kUpstreamPingInterval;
  options.ping_timeout = kUpstreamPingTimeout;
  Result<std::shared_ptr<ws_client::Connection>> opened;
  if (seams_.connect)
    opened = co_await seams_.connect(*url, options);
  else
    opened = co_await ws_client::connect(*url, options);
  if (!opened) {
    // The address carries the access token: an error text that quotes it is left out.
    const std::string& error = opened.error();
    const std::string detail = error.find("token=") != std::string::npos ? "" : ": " + error;
    SPDLOG_WARN("{} dictation connect failed{}", prefix_, detail);
    co_return nullptr;
  }
  co_return opened.value();
}

void DictationRelay::_set_ws(std::shared_ptr<ws_client::Connection> socket) {
  _ws = std::move(socket);
  _connected_at = now();
  _last_inbound_at = 0;
}

void DictationRelay::_close_detached(std::shared_ptr<ws_client::Connection> socket) {
  if (!socket) return;
  asio::co_spawn(
      ex_, [](std::shared_ptr<ws_client::Connection> s) -> asio::awaitable<void> {
        const std::string no_reason;
        co_await s->close(1000, no_reason);
      }(std::move(socket)),
      asio::detached);
}

asio::awaitable<bool> DictationRelay::connect() {
  if (seams_.load_vocabulary) _vocabulary = co_await seams_.load_vocabulary(team_id);
  auto socket = co_await _open_ws();
  if (!socket) {
    _emit_stream_health("failed", "initial connect failed");
    co_return false;
  }
  _set_ws(std::move(socket));
  _emit_stream_health("ok", "");
  auto self = shared_from_this();
  _supervisor_task = TaskHandle::start(ex_, hold<&DictationRelay::_supervisor_loop>(self),
                                       prefix_ + " supervisor");
  _watchdog_task = TaskHandle::start(ex_, hold<&DictationRelay::_inbound_watchdog>(self),
                                     prefix_ + " watchdog");
  _sender_task =
      TaskHandle::start(ex_, hold<&DictationRelay::_sender_loop>(self), prefix_ + " sender");
  co_return true;
}

void DictationRelay::_emit_stream_health(std::string state, std::string detail) {
  try {
    seams_.broadcast(
        stream_health_frame(channel_, std::move(state), std::move(detail), seams_.clock.utc_now()));
  } catch (const std::exception& e) {
    SPDLOG_WARN("{} emit stream health failed: {}", prefix_, e.what());
  }
}

asio::awaitable<void> DictationRelay::_supervisor_loop() {
  std::size_t attempt = 0;
  while (!_closed) {
    if (!_ws) {
      const double delay =
          RECONNECT_BACKOFF_S[std::min<std::size_t>(attempt, std::size(RECONNECT_BACKOFF_S) - 1)] +
          seams_.clock.random() * RECONNECT_JITTER_S;
      SPDLOG_INFO("{} dictation reconnect attempt {} after {:.2f}s", prefix_, attempt + 1, delay);
      _emit_stream_health("reconnecting", fmt::format("attempt {} in {:.2f}s", attempt + 1, delay));
      co_await seams_.clock.sleep(delay);
      if (_closed) co_return;
      auto socket = co_await _open_ws();
      if (_closed) {
        // close() ran while the attempt was under way: the new socket must not stay open.
        _close_detached(std::move(socket));
        co_return;
      }
      if (!socket) {
        ++attempt;
        continue;
      }
      _set_ws(std::move(socket));
      SPDLOG_INFO("{} dictation reconnected", prefix_);
      _emit_stream_health("ok", "reconnected");
      attempt = 0;
    }

    auto socket = _ws;
    auto read_error = co_await _read_loop(socket);
    if (_closed) co_return;
    UpstreamEnd end{"None", "-"};
    if (read_error) {
      SPDLOG_ERROR("{} dictation read loop error: {}", prefix_, *read_error);
      _close_detached(socket);  // the socket is still open after an error of the read loop
    } else {
      end = describe_upstream_end(socket->end());
      if (!socket->end().error.empty())
        SPDLOG_WARN("{} dictation ws lost: {}", prefix_, socket->end().error);
    }
    SPDLOG_WARN("{} dictation ws closed (code={}, reason={}); will reconnect", prefix_, end.code,
                end.reason);
    _emit_stream_health("reconnecting",
                        fmt::format("upstream closed code={} reason={}", end.code, end.reason));
    if (_ws == socket) _ws = nullptr;
  }
}

asio::awaitable<std::optional<std::string>> DictationRelay::_read_loop(
    std::shared_ptr<ws_client::Connection> socket) {
  for (;;) {
    auto message = co_await socket->read();
    if (!message) co_return std::nullopt;
    if (!message->is_text) continue;
    auto parsed = parse_dictation_message(message->data);
    if (auto* bad = std::get_if<DictationMalformed>(&parsed)) co_return bad->error;
    auto* t = std::get_if<DictationText>(&parsed);
    if (!t) continue;
    const bool interim = t->status == "interim_user_input";
    const bool recognized = t->status == "recognized_user_input";
    if (t->text.empty()) {
      // An interim result withdrawn: the page clears its provisional line. It does not count
      // as inbound text for the watchdog.
      if (interim)
        broadcast_transcription_update(seams_, "", false, seams_.clock.utc_now(), source, recap_id);
      continue;
    }
    _last_inbound_at = now();
    std::string text = _vocabulary ? _vocabulary(t->text) : std::move(t->text);
    if (interim || recognized)
      broadcast_transcription_update(seams_, std::move(text), recognized, seams_.clock.utc_now(),
                                     source, recap_id);
  }
}

asio::awaitable<void> DictationRelay::_inbound_watchdog() {
  while (!_closed) {
    co_await seams_.clock.sleep(WATCHDOG_PERIOD_S);
    if (_closed) co_return;
    auto socket = _ws;
    if (!socket || _last_push_at == 0) continue;
    const double t = now();
    const double since_push = t - _last_push_at;
    const double since_inbound = t - std::max(_last_inbound_at, _connected_at);
    if (since_push < RECENT_PUSH_WINDOW_S && since_inbound > INBOUND_IDLE_LIMIT_S) {
      SPDLOG_WARN("{} dictation inbound idle ({:.1f}s) while pushing — forcing reconnect", prefix_,
                  since_inbound);
      _emit_stream_health("reconnecting", fmt::format("inbound idle {:.0f}s", since_inbound));
      // The read loop then ends and the supervisor reconnects.
      const std::string reason = "inbound idle";
      co_await socket->close(1011, reason);
    }
  }
}

void DictationRelay::_enqueue(Outbound item) {
  if (_outbound.size() >= OUTBOUND_QUEUE_CHUNKS) {
    _outbound.pop_front();
    ++_dropped_frames;
    if (_dropped_frames % 100 == 1)
      SPDLOG_WARN("{} outbound queue full — dropped {} frames so far", prefix_, _dropped_frames);
  }
  _outbound.push_back(std::move(item));
  outbound_ready_.try_send(boost::system::error_code{});
}

void DictationRelay::push_audio(std::string bytes) {
  if (_closed || bytes.empty()) return;
  if (bytes.size() % 2 != 0) {
    // Not whole 16-bit samples: forwarding it would shift every later sample by one byte.
    SPDLOG_WARN("{} odd byte count {} dropped", prefix_, bytes.size());
    return;
  }
  _enqueue({true, std::move(bytes)});
}

void DictationRelay::push_control(std::string text) {
  if (_closed || text.empty()) return;
  _enqueue({false, std::move(text)});
}

asio::awaitable<void> DictationRelay::_sender_loop() {
  while (!_closed) {
    if (_outbound.empty()) {
      auto [ec] = co_await outbound_ready_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;  // cancelled by close()
      continue;
    }
    Outbound item = std::move(_outbound.front());
    _outbound.pop_front();
    auto socket = _ws;
    if (!socket) continue;  // reconnecting: the item is lost
    Result<Done> sent;
    if (item.is_audio)
      sent = co_await socket->send_binary(std::move(item.data));
    else
      sent = co_await socket->send_text(std::move(item.data));
    if (sent) {
      if (item.is_audio) _last_push_at = now();
    } else if (!socket->ended()) {
      SPDLOG_WARN("{} send failed: {}", prefix_, sent.error());
    }
  }
}

asio::awaitable<void> DictationRelay::close() {
  _closed = true;
  auto socket = std::exchange(_ws, nullptr);
  const std::string no_reason;
  if (socket) co_await socket->close(1000, no_reason);
  _sender_task.cancel();
  for (TaskHandle* task : {&_supervisor_task, &_watchdog_task}) {
    if (!*task) continue;
    bool ended = false;
    try {
      auto first = co_await (task->wait() || seams_.clock.sleep(CLOSE_WAIT_S));
      ended = first.index() == 0;
    } catch (const std::exception&) {
    }
    if (!ended && !task->done()) {
      task->cancel();
    } else if (auto failure = task->failure()) {
      SPDLOG_DEBUG("{} task ended with {} during close", prefix_, describe_exception(failure));
    }
  }
}

}  // namespace zeph::senses
