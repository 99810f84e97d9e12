#include "zeph/auth/norvu_auth_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "zeph/auth/jwt.h"
#include "zeph/auth/pkce.h"
#include "zeph/base/json_text.h"
#include "zeph/base/log.h"
#include "zeph/base/text.h"

namespace zeph::auth {

namespace asio = boost::asio;
namespace json = boost::json;
using http_client::Result;

namespace {

constexpr double kOauthTimeoutS = 15;
constexpr double kMfaTimeoutS = 10;
constexpr double kProbeTimeoutS = 5;
constexpr int kWakeAttempts = 4;

std::chrono::milliseconds seconds_ms(double s) {
  return std::chrono::milliseconds(static_cast<long long>(s * 1000));
}

long long whole(double seconds) { return static_cast<long long>(seconds); }

// A text field of an answer; nullopt when missing or not a text.
std::optional<std::string> text_field(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().as_string());
}

std::string text_or_empty(const json::object& o, std::string_view key) {
  return text_field(o, key).value_or("");
}

// "expires_in" of an answer: 3600 when absent or null; a failure when it is not a number.
Result<double> expires_in_field(const json::object& o) {
  auto it = o.find("expires_in");
  if (it == o.end() || it->value().is_null()) return 3600.0;
  const auto& v = it->value();
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_uint64()) return static_cast<double>(v.as_uint64());
  if (v.is_double() && std::isfinite(v.as_double())) return v.as_double();
  return Result<double>::failure("invalid expires_in in token answer");
}

// The loop's task is being stopped: that ends the loop instead of counting as a failure.
bool cancelled(const std::exception& e) {
  auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == boost::asio::error::operation_aborted;
}

std::string url_for_errors(const std::string& url) { return url.substr(0, url.find('?')); }

// The JSON object of a successful answer; any other answer is a failure with its reason.
Result<json::object> json_answer(const Result<http_client::Response>& res, const http_client::Request& req) {
  if (!res) return Result<json::object>::failure(res.error());
  if (res->is_error()) {
    return Result<json::object>::failure("HTTP " + std::to_string(res->status) + " from " +
                                         url_for_errors(req.url));
  }
  boost::system::error_code ec;
  auto value = json::parse(res->body, ec);
  if (ec || !value.is_object()) {
    return Result<json::object>::failure("answer from " + url_for_errors(req.url) +
                                         " is not a JSON object");
  }
  return std::move(value.as_object());
}

// Decimal text of seconds with a fraction, as the rows keep them ("0.0", "1767225600.25").
std::string seconds_text(double v) {
  if (!std::isfinite(v)) v = 0;
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

double parse_seconds(const std::string& s) {
  double v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || ptr != end || !std::isfinite(v)) return 0;
  return v;
}

}  // namespace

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

json::object RefreshResult::to_json() const { return {{"oauth", oauth}, {"supabase", supabase}}; }

std::string RefreshResult::to_log_text() const {
  return fmt::format("{{'oauth': {}, 'supabase': {}}}", oauth ? "True" : "False",
                     supabase ? "True" : "False");
}

NorvuAuthClient::NorvuAuthClient(AuthConfig config, std::shared_ptr<TokenStore> store,
                                 std::shared_ptr<TokenProtector> protector, AuthClock clock,
                                 Fetch fetch)
    : config_(std::move(config)),
      store_(std::move(store)),
      protector_(std::move(protector)),
      clock_(std::move(clock)),
      fetch_(fetch ? std::move(fetch)
                   : Fetch([](http_client::Request r) { return http_client::fetch(std::move(r)); })) {}

bool NorvuAuthClient::needs_mfa() const {
  if (supabase_access_token_.empty()) return false;
  return jwt_text_claim(supabase_access_token_, "aal") == std::optional<std::string>("aal1");
}

std::string NorvuAuthClient::oauth_url() const { return http_client::strip_trailing_slashes(config_.oauth_url); }
std::string NorvuAuthClient::supabase_base() const {
  return http_client::strip_trailing_slashes(config_.supabase_url);
}

std::string NorvuAuthClient::redirect_uri() const {
  return "http://127.0.0.1:" + std::to_string(config_.backend_port) + "/api/norvu/callback";
}

std::string NorvuAuthClient::get_authorize_url() {
  code_verifier_ = random_urlsafe(64);
  state_ = random_urlsafe(32);
  return oauth_url() + "/oauth-zeph?" +
         http_client::form_encode({{"client_id", config_.client_id},
                            {"response_type", "code"},
                            {"redirect_uri", redirect_uri()},
                            {"scope", kScopes},
                            {"state", state_},
                            {"code_challenge", code_challenge_s256(code_verifier_)},
                            {"code_challenge_method", "S256"}});
}

bool NorvuAuthClient::state_matches(std::string_view state) const {
  return !state_.empty() && constant_time_equal(state, state_);
}

bool NorvuAuthClient::consume_state(std::string_view state) {
  if (!state_matches(state)) return false;
  state_.clear();
  return true;
}

asio::awaitable<Result<json::object>> NorvuAuthClient::exchange_code(std::string code,
                                                                      std::string state) {
  if (!consume_state(state)) co_return Result<json::object>::failure("OAuth state mismatch");
  http_client::Request req;
  req.method = "POST";
  req.url = oauth_url() + "/api/oauth/token";
  req.timeout = seconds_ms(kOauthTimeoutS);
  req.follow_redirects = true;
  http_client::set_json_body(req, json::object{{"grant_type", "authorization_code"},
                                        {"code", code},
                                        {"redirect_uri", redirect_uri()},
                                        {"client_id", config_.client_id},
                                        {"code_verifier", code_verifier_}});
  auto answer = json_answer(co_await fetch_(req), req);
  if (!answer) co_return answer;
  const json::object& data = answer.value();
  auto expires_in = expires_in_field(data);
  if (!expires_in) co_return Result<json::object>::failure(expires_in.error());
  std::string access = text_or_empty(data, "oauth_access_token");
  if (access.empty()) access = text_or_empty(data, "access_token");
  // An answer without an access token signs nobody in: it fails and the held tokens stay.
  if (access.empty()) co_return Result<json::object>::failure("token answer holds no access token");

  access_token_ = access;
  if (auto refresh = text_field(data, "refresh_token")) refresh_token_ = *refresh;
  expires_at_ = clock_.now() + expires_in.value() - 60;
  user_id_ = text_or_empty(data, "user_id");
  username_ = text_or_empty(data, "username");
  email_ = text_or_empty(data, "email");
  supabase_access_token_ = text_or_empty(data, "supabase_access_token");
  supabase_refresh_token_ = text_or_empty(data, "supabase_refresh_token");
  if (!supabase_access_token_.empty()) supabase_expires_at_ = jwt_exp(supabase_access_token_);
  supabase_refresh_failed_until_ = 0;
  co_await save_tokens_to_db();
  co_return answer;
}

asio::awaitable<void> NorvuAuthClient::apply_tokens(Tokens t) {
  access_token_ = std::move(t.oauth_access_token);
  refresh_token_ = std::move(t.refresh_token);
  supabase_access_token_ = std::move(t.supabase_access_token);
  supabase_refresh_token_ = std::move(t.supabase_refresh_token);
  user_id_ = std::move(t.user_id);
  username_ = std::move(t.username);
  email_ = std::move(t.email);
  expires_at_ = clock_.now() + static_cast<double>(t.expires_in) - 60;
  if (!supabase_access_token_.empty()) supabase_expires_at_ = jwt_exp(supabase_access_token_);
  supabase_refresh_failed_until_ = 0;
  co_await save_tokens_to_db();
}

asio::awaitable<Result<Done>> NorvuAuthClient::refresh_access_token() {
  if (access_token_.empty()) {
    co_return Result<Done>::failure("No access token available for refresh");
  }
  http_client::Request req;
  req.method = "POST";
  req.url = oauth_url() + "/api/oauth/refresh-zeph";
  req.timeout = seconds_ms(kOauthTimeoutS);
  req.follow_redirects = true;
  http_client::set_json_body(req, json::object{{"access_token", access_token_},
                                        {"client_id", config_.client_id}});
  auto answer = json_answer(co_await fetch_(req), req);
  if (!answer) co_return Result<Done>::failure(answer.error());
  const json::object& data = answer.value();
  auto access = text_field(data, "access_token");
  if (!access || access->empty()) {
    co_return Result<Done>::failure("refresh answer holds no access_token");
  }
  auto expires_in = expires_in_field(data);
  if (!expires_in) co_return Result<Done>::failure(expires_in.error());

  access_token_ = *access;
  expires_at_ = clock_.now() + expires_in.value() - 60;
  std::string new_jwt = text_or_empty(data, "supabase_access_token");
  if (!new_jwt.empty()) {
    auto held_aal = jwt_text_claim(supabase_access_token_, "aal");
    auto new_aal = jwt_text_claim(new_jwt, "aal");
    if (held_aal == std::optional<std::string>("aal2") &&
        new_aal == std::optional<std::string>("aal1") && !accept_aal_downgrade_) {
      SPDLOG_INFO("OAuth refresh returned aal1 Supabase token, keeping existing aal2 session");
    } else {
      supabase_access_token_ = new_jwt;
      if (auto r = text_field(data, "supabase_refresh_token")) supabase_refresh_token_ = *r;
      supabase_expires_at_ = jwt_exp(supabase_access_token_);
    }
  }
  co_await save_tokens_to_db();
  co_return Done{};
}

asio::awaitable<Result<std::string>> NorvuAuthClient::ensure_token() {
  auto guard = co_await lock_.acquire();
  if (!access_token_.empty() && clock_.now() >= expires_at_) {
    auto r = co_await refresh_access_token();
    if (!r) co_return Result<std::string>::failure(r.error());
  }
  co_return access_token_;
}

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
  if (supabase_refresh_token_.empty() || supabase_base().empty() ||
      config_.supabase_anon_key.empty()) {
    co_return std::nullopt;
  }
  auto req = supabase_request("POST", "/auth/v1/token?grant_type=refresh_token", kOauthTimeoutS);
  req.follow_redirects = true;
  http_client::set_json_body(req, json::object{{"refresh_token", supabase_refresh_token_}});
  auto answer = json_answer(co_await fetch_(req), req);
  std::optional<std::string> jwt;
  if (answer) {
    jwt = text_field(answer.value(), "access_token");
    if (jwt && jwt->empty()) jwt.reset();
  }
  if (!jwt) {
    SPDLOG_WARN("Supabase token refresh failed: {}",
                answer ? std::string("answer holds no access_token") : log_safe(answer.error()));
    co_return std::nullopt;
  }
  supabase_access_token_ = *jwt;
  if (auto r = text_field(answer.value(), "refresh_token")) supabase_refresh_token_ = *r;
  supabase_expires_at_ = jwt_exp(supabase_access_token_);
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
    if (supabase_access_token_.empty()) return std::nullopt;
    return supabase_access_token_;
  };
  if (supabase_access_token_.empty() || supabase_expires_at_ == 0) co_return held();
  const double now = clock_.now();
  const double remaining = supabase_expires_at_ - now;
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

  if (!access_token_.empty()) {
    SPDLOG_INFO("Supabase refresh failed, attempting OAuth refresh for new Supabase tokens");
    accept_aal_downgrade_ = true;
    auto r = co_await refresh_access_token();
    accept_aal_downgrade_ = false;
    if (!r) {
      SPDLOG_WARN("OAuth refresh fallback failed: {}", log_safe(r.error()));
    } else if (!supabase_access_token_.empty() && supabase_expires_at_ > clock_.now()) {
      supabase_refresh_failed_until_ = 0;
      co_return supabase_access_token_;
    }
  }

  const std::string remembered = supabase_refresh_token_;
  auto loaded = co_await load_tokens_from_db();
  if (!loaded) {
    SPDLOG_WARN("DB token reload failed: {}", loaded.error());
  } else if (!supabase_refresh_token_.empty() && supabase_refresh_token_ != remembered) {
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
  if (access_token_.empty()) co_return result;
  const double now = clock_.now();
  for (int n = 1; n <= max_retries; ++n) {
    result = {true, true};
    auto guard = co_await lock_.acquire();
    bool oauth_renewed_supabase = false;
    if (force || (expires_at_ > 0 && now >= expires_at_ - kRefreshAllWindowS)) {
      const std::string remembered = supabase_access_token_;
      auto r = co_await refresh_access_token();
      if (!r) {
        SPDLOG_WARN("OAuth refresh attempt {}/{} failed: {}", n, max_retries, log_safe(r.error()));
        result.oauth = false;
      } else if (!supabase_access_token_.empty() && supabase_access_token_ != remembered) {
        oauth_renewed_supabase = true;
        SPDLOG_INFO("OAuth refresh returned fresh Supabase tokens, skipping direct Supabase refresh");
      }
    }
    if (!oauth_renewed_supabase && !supabase_access_token_.empty() &&
        (force || (supabase_expires_at_ > 0 && now >= supabase_expires_at_ - kRefreshAllWindowS))) {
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

asio::awaitable<Result<Done>> NorvuAuthClient::load_tokens_from_db() {
  std::vector<std::string> keys(std::begin(kTokenRowKeys), std::end(kTokenRowKeys));
  auto loaded = co_await store_->load(keys);
  if (!loaded) co_return Result<Done>::failure(loaded.error());
  const auto& rows = loaded.value();
  auto get = [&](const char* key) {
    auto it = rows.find(key);
    return it == rows.end() ? std::string() : it->second;
  };
  access_token_ = protector_->unprotect(get("norvu_access_token"));
  refresh_token_ = protector_->unprotect(get("norvu_refresh_token"));
  expires_at_ = parse_seconds(get("norvu_token_expires_at"));
  user_id_ = get("norvu_user_id");
  username_ = get("norvu_username");
  email_ = get("norvu_email");
  supabase_access_token_ = protector_->unprotect(get("norvu_supabase_access_token"));
  supabase_refresh_token_ = protector_->unprotect(get("norvu_supabase_refresh_token"));
  supabase_expires_at_ = parse_seconds(get("norvu_supabase_expires_at"));
  if (!access_token_.empty()) SPDLOG_INFO("Norvu auth tokens loaded from DB");
  co_return Done{};
}

asio::awaitable<void> NorvuAuthClient::save_tokens_to_db() {
  std::string error;
  auto access = protector_->protect(access_token_, &error);
  auto refresh = access ? protector_->protect(refresh_token_, &error) : std::nullopt;
  auto sb_access = refresh ? protector_->protect(supabase_access_token_, &error) : std::nullopt;
  auto sb_refresh = sb_access ? protector_->protect(supabase_refresh_token_, &error) : std::nullopt;
  if (!sb_refresh) {
    SPDLOG_ERROR("Failed to save Norvu tokens to DB: {}", error);
    co_return;
  }
  Rows rows = {{"norvu_access_token", *access},
               {"norvu_refresh_token", *refresh},
               {"norvu_token_expires_at", seconds_text(expires_at_)},
               {"norvu_user_id", user_id_},
               {"norvu_username", username_},
               {"norvu_email", email_},
               {"norvu_supabase_access_token", *sb_access},
               {"norvu_supabase_refresh_token", *sb_refresh},
               {"norvu_supabase_expires_at", seconds_text(supabase_expires_at_)}};
  auto saved = co_await store_->save(std::move(rows));
  if (!saved) {
    SPDLOG_ERROR("Failed to save Norvu tokens to DB: {}", saved.error());
    co_return;
  }
  SPDLOG_INFO("Norvu auth tokens saved to DB");
}

asio::awaitable<void> NorvuAuthClient::clear_supabase_tokens() {
  supabase_access_token_.clear();
  supabase_refresh_token_.clear();
  supabase_expires_at_ = 0;
  std::vector<std::string> keys;
  keys.emplace_back("norvu_supabase_access_token");
  keys.emplace_back("norvu_supabase_refresh_token");
  keys.emplace_back("norvu_supabase_expires_at");
  auto r = co_await store_->remove(std::move(keys));
  if (!r) {
    SPDLOG_ERROR("Failed to clear Supabase tokens from DB: {}", r.error());
    co_return;
  }
  SPDLOG_INFO("Supabase tokens cleared from DB");
}

asio::awaitable<void> NorvuAuthClient::clear_tokens() {
  access_token_.clear();
  refresh_token_.clear();
  expires_at_ = 0;
  user_id_.clear();
  username_.clear();
  email_.clear();
  supabase_access_token_.clear();
  supabase_refresh_token_.clear();
  supabase_expires_at_ = 0;
  if (on_signed_out_) on_signed_out_();
  auto r = co_await store_->remove(
      std::vector<std::string>(std::begin(kTokenRowKeys), std::end(kTokenRowKeys)));
  if (!r) {
    SPDLOG_ERROR("Failed to clear Norvu tokens from DB: {}", r.error());
    co_return;
  }
  SPDLOG_INFO("All Norvu tokens cleared from DB");
}

asio::awaitable<Result<json::array>> NorvuAuthClient::get_mfa_factors() {
  if (supabase_access_token_.empty()) co_return json::array();
  auto req = supabase_request("GET", "/auth/v1/user", kMfaTimeoutS);
  req.headers.emplace_back("Authorization", "Bearer " + supabase_access_token_);
  auto res = co_await fetch_(req);
  if (!res) co_return Result<json::array>::failure(res.error());
  if (res->status != 200) co_return json::array();
  auto user = json_answer(res, req);
  if (!user) co_return Result<json::array>::failure(user.error());
  json::array kept;
  auto it = user->find("factors");
  if (it != user->end() && it->value().is_array()) {
    for (const auto& f : it->value().as_array()) {
      if (!f.is_object()) continue;
      const auto& o = f.as_object();
      if (text_field(o, "status") == std::optional<std::string>("verified") &&
          text_field(o, "factor_type") == std::optional<std::string>("totp")) {
        kept.push_back(f);
      }
    }
  }
  co_return kept;
}

asio::awaitable<Result<bool>> NorvuAuthClient::verify_mfa(std::string factor_id, std::string code) {
  const std::string factor_path = "/auth/v1/factors/" + http_client::percent_encode_segment(factor_id);
  auto with_headers = [this](http_client::Request req) {
    req.headers.emplace_back("Authorization", "Bearer " + supabase_access_token_);
    req.headers.emplace_back("Content-Type", "application/json");
    return req;
  };
  auto challenge_req = with_headers(supabase_request("POST", factor_path + "/challenge", kMfaTimeoutS));
  auto challenge = co_await fetch_(challenge_req);
  if (!challenge) co_return Result<bool>::failure(challenge.error());
  if (challenge->status != 200) {
    SPDLOG_WARN("MFA challenge failed: {}", log_safe(challenge->body));
    co_return false;
  }
  auto challenge_json = json_answer(challenge, challenge_req);
  if (!challenge_json) co_return Result<bool>::failure(challenge_json.error());
  auto id_it = challenge_json->find("id");
  if (id_it == challenge_json->end()) {
    co_return Result<bool>::failure("challenge answer holds no id");
  }

  auto verify_req = with_headers(supabase_request("POST", factor_path + "/verify", kMfaTimeoutS));
  verify_req.body = json_compact(json::object{{"challenge_id", id_it->value()}, {"code", code}});
  auto verified = co_await fetch_(verify_req);
  if (!verified) co_return Result<bool>::failure(verified.error());
  if (verified->status != 200) {
    SPDLOG_WARN("MFA verify failed: {}", log_safe(verified->body));
    co_return false;
  }
  auto session = json_answer(verified, verify_req);
  if (!session) co_return Result<bool>::failure(session.error());
  if (auto jwt = text_field(session.value(), "access_token")) {
    supabase_access_token_ = *jwt;
    supabase_expires_at_ = jwt_exp(*jwt);
  }
  if (auto r = text_field(session.value(), "refresh_token")) supabase_refresh_token_ = *r;
  co_await save_tokens_to_db();
  SPDLOG_INFO("MFA verification succeeded — session elevated to aal2");
  co_return true;
}

asio::awaitable<void> NorvuAuthClient::token_refresh_turn(double elapsed) {
  if (!is_authenticated()) co_return;
  try {
    const bool force = elapsed > 2 * kRefreshAheadS;
    if (force) SPDLOG_INFO("Clock jump detected ({}s elapsed), forcing token refresh", whole(elapsed));
    auto results = co_await refresh_all_tokens(force);
    if (!results.both()) SPDLOG_WARN("Token refresh partial: {}", results.to_log_text());
  } catch (const std::exception& e) {
    if (cancelled(e)) throw;
    SPDLOG_WARN("Token refresh loop error: {}", log_safe(e.what()));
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
  if (elapsed < 45 || !is_authenticated()) co_return;
  SPDLOG_INFO("Wake detected ({}s gap), starting recovery", whole(elapsed));
  double wait = 3;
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
      SPDLOG_WARN("Wake refresh attempt {} failed: {}", n, log_safe(e.what()));
    }
    wait = next_wait;
  }
  SPDLOG_ERROR("Wake recovery failed after all retries");
}

asio::awaitable<void> NorvuAuthClient::wake_detection_loop() {
  return every(15, &NorvuAuthClient::wake_turn);
}

}  // namespace zeph::auth
