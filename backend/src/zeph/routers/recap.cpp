#include "zeph/routers/recap.h"

#include "zeph/base/log.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <stdexcept>

#include "zeph/app/app.h"
#include "zeph/senses/relay.h"
#include "zeph/senses/vocabulary.h"

namespace zeph::routers {
namespace asio = boost::asio;

namespace {

// The active organisation of the hosted-database client; a failure of the local store counts
// as none (the address cannot be formed, the relay says why it is unavailable).
asio::awaitable<std::optional<std::string>> active_org_id(App& app) {
  auto id = co_await app.norvu().get_org_id();
  if (!id) co_return std::nullopt;
  co_return id.value();
}

asio::awaitable<std::optional<std::string>> hosted_jwt(App& app) {
  if (!app.auth_client) co_return std::nullopt;
  co_return co_await app.auth().ensure_supabase_token();
}

// The team's stored vocabulary; a failed request is thrown, as load_team_vocabulary expects.
asio::awaitable<boost::json::value> fetch_team_vocabulary(App& app, std::string team_id) {
  auto vocabulary = co_await app.norvu().get_phone_team_vocabulary(std::move(team_id));
  if (!vocabulary) throw std::runtime_error(vocabulary.error().message);
  co_return boost::json::value(std::move(vocabulary.value()));
}

// The corrections of the call's team, loaded once per relay (never fails: an empty replacer
// and one warning line when loading does).
asio::awaitable<senses::TextCorrection> team_vocabulary(App& app, std::optional<std::string> team) {
  senses::VocabularyFetch fetch = [&app](std::string team_id) {
    return fetch_team_vocabulary(app, std::move(team_id));
  };
  auto replacer = std::make_shared<const senses::VocabularyReplacer>(
      co_await senses::load_team_vocabulary(std::move(team), std::move(fetch)));
  co_return [replacer](std::string_view text) { return replacer->apply(text); };
}

senses::RelaySeams relay_seams(App& app) {
  senses::RelaySeams s;
  s.backend_url = [&app] { return app.settings.NORVU_BACKEND_URL; };
  s.org_id = [&app] { return active_org_id(app); };
  s.user_id = [&app] { return app.auth_client ? app.auth().user_id() : std::string(); };
  s.hosted_jwt = [&app] { return hosted_jwt(app); };
  s.load_vocabulary = [&app](std::optional<std::string> team) {
    return team_vocabulary(app, std::move(team));
  };
  s.broadcast = [&app](const boost::json::object& frame) { app.ws_manager.broadcast(frame); };
  s.client_count = [&app] { return app.ws_manager.size(); };
  return s;
}

void _broadcast_stream_health(App& app, const std::string& channel, std::string state,
                              std::string detail) {
  try {
    app.ws_manager.broadcast(senses::stream_health_frame(channel, std::move(state), std::move(detail),
                                                         std::chrono::system_clock::now()));
  } catch (const std::exception& e) {
    SPDLOG_WARN("[Recap WS/{}] emit stall health failed: {}", channel, e.what());
  }
}

// Every second: announce a gap of 5 s or more in the incoming audio once, and its end.
asio::awaitable<void> _stall_watcher(App& app, std::string channel,
                                     std::shared_ptr<const double> last_data) {
  const auto clock = senses::RelayClock::system();
  bool announced = false;
  for (;;) {
    co_await clock.sleep(senses::STALL_CHECK_PERIOD_S);
    const double since = clock.now() - *last_data;
    if (since >= senses::STALL_THRESHOLD_S && !announced) {
      announced = true;
      _broadcast_stream_health(app, channel, "stalled",
                               fmt::format("no inbound audio for {:.1f}s", since));
    } else if (since < senses::STALL_THRESHOLD_S && announced) {
      announced = false;
      _broadcast_stream_health(app, channel, "ok", "data resumed");
    }
  }
}

std::optional<std::string> query_value(const http::Request& req, std::string_view key) {
  auto v = req.query.get(key);
  if (!v || v->empty()) return std::nullopt;  // an empty value counts as absent
  return v;
}

asio::awaitable<void> recap_audio_websocket(App& app, std::shared_ptr<http::WsConnection> ws) {
  // The backend-token rule has already run (1008 before accepting).
  const std::string channel = ws->request().path_params.at("channel");
  const auto source = senses::CHANNEL_TO_SOURCE(channel);
  if (!source) {
    const std::string reason = fmt::format("unknown channel '{}'", channel);
    co_await ws->close_and_wait(4400, reason);
    co_return;
  }
  if (!co_await ws->accept()) co_return;
  const auto& req = ws->request();
  const std::string prefix = fmt::format("[Recap WS/{}]", channel);
  auto ex = co_await asio::this_coro::executor;
  auto relay = std::make_shared<senses::DictationRelay>(
      ex, relay_seams(app), *source, prefix, query_value(req, "recap_id"),
      query_value(req, "language"), query_value(req, "team_id"));
  const auto clock = senses::RelayClock::system();
  // The system channel connects a little later than the microphone's; its audio waits in the
  // connection meanwhile.
  if (channel == "system") co_await clock.sleep(senses::SYSTEM_CONNECT_DELAY_S);
  if (!co_await relay->connect()) {
    const std::string reason = "dictation relay unavailable";
    co_await ws->close_and_wait(1011, reason);
    co_return;
  }

  auto last_data = std::make_shared<double>(clock.now());
  auto watcher = TaskHandle::start(ex, _stall_watcher(app, channel, last_data), prefix + " stall watcher");
  try {
    for (;;) {
      auto message = co_await ws->read();
      if (!message) break;  // the desktop disconnected (or the connection failed)
      if (!message->is_text) {
        if (message->data.empty()) continue;
        *last_data = clock.now();
        relay->push_audio(std::move(message->data));
      } else if (!message->data.empty()) {
        relay->push_control(std::move(message->data));
      }
    }
  } catch (const std::exception& e) {
    SPDLOG_ERROR("{} receive error: {}", prefix, e.what());
  }
  watcher.cancel();
  try {
    co_await watcher.wait();
  } catch (const std::exception&) {
  }
  co_await relay->close();
}

}  // namespace

void register_recap(App& app) {
  http::WsOptions options;
  options.auto_accept = false;  // an unknown channel is refused first
  // The desktop's streams never read their sockets, so they never answer a ping: the
  // server's idle pings would close them.
  options.keepalive_pings = false;
  app.router.add_ws(
      "/ws/recap/{channel}",
      [&app](std::shared_ptr<http::WsConnection> ws) { return recap_audio_websocket(app, ws); },
      options);
}

}  // namespace zeph::routers
