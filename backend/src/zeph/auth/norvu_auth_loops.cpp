// The two background loops: the token loop (every 300 s; a late turn means the clock jumped)
// and the wake loop (a gap of wall-clock time means the computer slept), and the clock they
// run on.
#include "zeph/auth/norvu_auth_client.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "zeph/auth/answers.h"
#include "zeph/base/log.h"

namespace zeph::auth {

namespace asio = boost::asio;
namespace json = boost::json;
using http_client::Result;

AuthClock AuthClock::system() {
  AuthClock c;
  c.now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  c.sleep = [](double seconds) -> asio::awaitable<void> {
    // A cancelled wait (the task set stopping its tasks) ends the waiting loop.
    asio::steady_timer timer(co_await asio::this_coro::executor, seconds_ms(seconds));
    co_await timer.async_wait(asio::use_awaitable);
  };
  return c;
}

asio::awaitable<void> NorvuAuthClient::token_refresh_turn(double elapsed) {
  if (!is_authenticated()) co_return;
  try {
    const bool force = elapsed > kClockJumpS;
    if (force) SPDLOG_INFO("Clock jump detected ({}s elapsed), forcing token refresh", whole(elapsed));
    auto results = co_await refresh_all_tokens(force);
    if (!results.both()) SPDLOG_WARN("Token refresh partial: {}", results.to_log_text());
  } catch (const std::exception& e) {
    if (cancelled(e)) throw;
    SPDLOG_WARN("Token refresh loop error: {}", e.what());
  }
}

// Every `period` seconds, one turn with the wall-clock time elapsed since the previous one
// (a computer's sleep shows as a longer gap).
asio::awaitable<void> NorvuAuthClient::every(double period,
                                             asio::awaitable<void> (NorvuAuthClient::*turn)(double)) {
  double last = clock_.now();
  for (;;) {
    co_await clock_.sleep(period);
    const double now = clock_.now();
    const double elapsed = now - last;
    last = now;
    co_await (this->*turn)(elapsed);
  }
}

asio::awaitable<void> NorvuAuthClient::token_refresh_loop() {
  return every(kRefreshAheadS, &NorvuAuthClient::token_refresh_turn);
}

asio::awaitable<void> NorvuAuthClient::wake_turn(double elapsed) {
  if (elapsed < kWakeGapS || !is_authenticated()) co_return;
  SPDLOG_INFO("Wake detected ({}s gap), starting recovery", whole(elapsed));
  double wait = kWakeFirstWaitS;
  for (int n = 1; n <= kWakeAttempts; ++n) {
    co_await clock_.sleep(wait);
    const double next_wait = wait * 2;
    http_client::Request probe;
    probe.method = "HEAD";
    probe.url = config_.oauth_url;
    probe.timeout = seconds_ms(kProbeTimeoutS);
    auto answer = co_await fetch_(probe);
    if (!answer) {
      SPDLOG_INFO("Network not ready (attempt {}/{}), retrying in {}s", n, kWakeAttempts,
                  whole(next_wait));
      wait = next_wait;
      continue;
    }
    try {
      auto results = co_await refresh_all_tokens(true);
      if (results.both()) {
        SPDLOG_INFO("Wake recovery succeeded on attempt {}", n);
        co_return;
      }
      SPDLOG_WARN("Wake refresh partial on attempt {}: {}", n, results.to_log_text());
    } catch (const std::exception& e) {
      if (cancelled(e)) throw;
      SPDLOG_WARN("Wake refresh attempt {} failed: {}", n, e.what());
    }
    wait = next_wait;
  }
  SPDLOG_ERROR("Wake recovery failed after all retries");
}

asio::awaitable<void> NorvuAuthClient::wake_detection_loop() {
  return every(kWakePeriodS, &NorvuAuthClient::wake_turn);
}

}  // namespace zeph::auth
