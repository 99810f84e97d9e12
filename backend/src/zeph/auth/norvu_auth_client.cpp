#include "zeph/auth/norvu_auth_client.h"

#include "zeph/base/log.h"

#include "zeph/auth/jwt.h"
#include "zeph/auth/pkce.h"
#include "zeph/base/text.h"

namespace zeph::auth {

namespace asio = boost::asio;
namespace json = boost::json;
using http_client::Result;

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
  if (tokens_.supabase_access_token.empty()) return false;
  return jwt_text_claim(tokens_.supabase_access_token, "aal") == std::optional<std::string>("aal1");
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

asio::awaitable<void> NorvuAuthClient::apply_tokens(Tokens t) {
  tokens_.access_token = std::move(t.oauth_access_token);
  tokens_.refresh_token = std::move(t.refresh_token);
  tokens_.supabase_access_token = std::move(t.supabase_access_token);
  tokens_.supabase_refresh_token = std::move(t.supabase_refresh_token);
  tokens_.user_id = std::move(t.user_id);
  tokens_.username = std::move(t.username);
  tokens_.email = std::move(t.email);
  tokens_.expires_at = clock_.now() + static_cast<double>(t.expires_in) - kExpiryMarginS;
  if (!tokens_.supabase_access_token.empty()) tokens_.supabase_expires_at = jwt_exp(tokens_.supabase_access_token);
  supabase_refresh_failed_until_ = 0;
  co_await save_tokens_to_db();
}

asio::awaitable<Result<Done>> NorvuAuthClient::load_tokens_from_db() {
  auto loaded = co_await store_->load(token_row_keys());
  if (!loaded) co_return Result<Done>::failure(loaded.error());
  tokens_ = tokens_from_rows(loaded.value(), *protector_);
  if (!tokens_.access_token.empty()) SPDLOG_INFO("Norvu auth tokens loaded from DB");
  co_return Done{};
}

asio::awaitable<void> NorvuAuthClient::save_tokens_to_db() {
  std::string error;
  auto rows = token_rows(tokens_, *protector_, &error);
  if (!rows) {
    SPDLOG_ERROR("Failed to save Norvu tokens to DB: {}", error);
    co_return;
  }
  auto saved = co_await store_->save(std::move(*rows));
  if (!saved) {
    SPDLOG_ERROR("Failed to save Norvu tokens to DB: {}", saved.error());
    co_return;
  }
  SPDLOG_INFO("Norvu auth tokens saved to DB");
}

asio::awaitable<void> NorvuAuthClient::clear_supabase_tokens() {
  tokens_.clear_hosted();
  auto r = co_await store_->remove(hosted_token_row_keys());
  if (!r) {
    SPDLOG_ERROR("Failed to clear Supabase tokens from DB: {}", r.error());
    co_return;
  }
  SPDLOG_INFO("Supabase tokens cleared from DB");
}

asio::awaitable<void> NorvuAuthClient::clear_tokens() {
  tokens_ = TokenSet{};
  if (on_signed_out_) on_signed_out_();
  auto r = co_await store_->remove(token_row_keys());
  if (!r) {
    SPDLOG_ERROR("Failed to clear Norvu tokens from DB: {}", r.error());
    co_return;
  }
  SPDLOG_INFO("All Norvu tokens cleared from DB");
}

}  // namespace zeph::auth
