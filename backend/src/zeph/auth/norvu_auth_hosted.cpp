// The hosted JWT's refresh policy: renew ahead of expiry, fall back on the OAuth refresh and
// on newer rows of the store, cool down after every way failed; and the periodic refresh of
// both tokens with its retries.
#include "zeph/auth/norvu_auth_client.h"

#include <spdlog/spdlog.h>

#include <cmath>

#include "zeph/auth/answers.h"
#include "zeph/auth/jwt.h"
#include "zeph/base/log.h"

namespace zeph::auth {

namespace asio = boost::asio;
namespace json = boost::json;
using http_client::Result;

http_client::Request NorvuAuthClient::supabase_request(std::string method, std::string path,
                                                double timeout_s) const {
  http_client::Request req;
  req.method = std::move(method);
  req.url = supabase_base() + path;
  req.timeout = seconds_ms(timeout_s);
  req.headers.emplace_back("apikey", config_.supabase_anon_key);
  return req;
}

asio::awaitable<std::optional<std::string>> NorvuAuthClient::refresh_supabase_token() {
  if (tokens_.supabase_refresh_token.empty() || supabase_base().empty() ||
      config_.supabase_anon_key.empty()) {
    co_return std::nullopt;
  }
  auto req = supabase_request("POST", "/auth/v1/token?grant_type=refresh_token", kOauthTimeoutS);
  req.follow_redirects = true;
  http_client::set_json_body(req, json::object{{"refresh_token", tokens_.supabase_refresh_token}});
  auto answer = json_answer(co_await fetch_(req), req);
  std::optional<std::string> jwt;
  if (answer) {
    jwt = text_field(answer.value(), "access_token");
    if (jwt && jwt->empty()) jwt.reset();
  }
  if (!jwt) {
    SPDLOG_WARN("Supabase token refresh failed: {}",
                answer ? std::string("answer holds no access_token") : answer.error());
    co_return std::nullopt;
  }
  tokens_.supabase_access_token = *jwt;
  if (auto r = text_field(answer.value(), "refresh_token")) tokens_.supabase_refresh_token = *r;
  tokens_.supabase_expires_at = jwt_exp(tokens_.supabase_access_token);
  co_await save_tokens_to_db();
  SPDLOG_INFO("Supabase JWT refreshed");
  co_return jwt;
}

asio::awaitable<std::optional<std::string>> NorvuAuthClient::ensure_supabase_token() {
  auto guard = co_await lock_.acquire();
  co_return co_await ensure_supabase_token_locked();
}

asio::awaitable<std::optional<std::string>> NorvuAuthClient::ensure_supabase_token_locked() {
  auto held = [this]() -> std::optional<std::string> {
    if (tokens_.supabase_access_token.empty()) return std::nullopt;
    return tokens_.supabase_access_token;
  };
  if (tokens_.supabase_access_token.empty() || tokens_.supabase_expires_at == 0) co_return held();
  const double now = clock_.now();
  const double remaining = tokens_.supabase_expires_at - now;
  if (remaining >= kRefreshAheadS) co_return held();
  if (now < supabase_refresh_failed_until_) {
    if (remaining > 0) co_return held();
    co_return std::nullopt;
  }

  SPDLOG_INFO("Supabase JWT near expiry ({}s left), refreshing proactively", whole(remaining));
  if (auto jwt = co_await refresh_supabase_token()) {
    supabase_refresh_failed_until_ = 0;
    co_return jwt;
  }

  if (!tokens_.access_token.empty()) {
    SPDLOG_INFO("Supabase refresh failed, attempting OAuth refresh for new Supabase tokens");
    auto r = co_await refresh_access_token(AalDowngrade::accept);
    if (!r) {
      SPDLOG_WARN("OAuth refresh fallback failed: {}", r.error());
    } else if (!tokens_.supabase_access_token.empty() && tokens_.supabase_expires_at > clock_.now()) {
      supabase_refresh_failed_until_ = 0;
      co_return tokens_.supabase_access_token;
    }
  }

  const std::string remembered = tokens_.supabase_refresh_token;
  auto loaded = co_await load_tokens_from_db();
  if (!loaded) {
    SPDLOG_WARN("DB token reload failed: {}", loaded.error());
  } else if (!tokens_.supabase_refresh_token.empty() && tokens_.supabase_refresh_token != remembered) {
    SPDLOG_INFO("Loaded newer refresh token from DB, retrying");
    if (auto jwt = co_await refresh_supabase_token()) {
      supabase_refresh_failed_until_ = 0;
      co_return jwt;
    }
  }

  supabase_refresh_failed_until_ = clock_.now() + kCooldownS;
  SPDLOG_WARN("All token refresh attempts failed, cooling down for 10s. Re-login required.");
  co_return std::nullopt;
}

asio::awaitable<RefreshResult> NorvuAuthClient::refresh_all_tokens(bool force, int max_retries,
                                                                   double base_delay) {
  RefreshResult result;
  if (tokens_.access_token.empty()) co_return result;
  const double now = clock_.now();
  for (int n = 1; n <= max_retries; ++n) {
    result = {true, true};
    auto guard = co_await lock_.acquire();
    bool oauth_renewed_supabase = false;
    if (force || (tokens_.expires_at > 0 && now >= tokens_.expires_at - kRefreshAllWindowS)) {
      const std::string remembered = tokens_.supabase_access_token;
      auto r = co_await refresh_access_token();
      if (!r) {
        SPDLOG_WARN("OAuth refresh attempt {}/{} failed: {}", n, max_retries, r.error());
        result.oauth = false;
      } else if (!tokens_.supabase_access_token.empty() && tokens_.supabase_access_token != remembered) {
        oauth_renewed_supabase = true;
        SPDLOG_INFO("OAuth refresh returned fresh Supabase tokens, skipping direct Supabase refresh");
      }
    }
    if (!oauth_renewed_supabase && !tokens_.supabase_access_token.empty() &&
        (force || (tokens_.supabase_expires_at > 0 && now >= tokens_.supabase_expires_at - kRefreshAllWindowS))) {
      if (!co_await refresh_supabase_token()) result.supabase = false;
    }
    if (result.both()) co_return result;
    if (n < max_retries) {
      guard.release();
      const double delay = base_delay * std::pow(2.0, n - 1);
      SPDLOG_INFO("Token refresh retry in {}s (attempt {}/{})", whole(delay), n + 1, max_retries);
      co_await clock_.sleep(delay);
    }
  }
  co_return result;
}

}  // namespace zeph::auth
