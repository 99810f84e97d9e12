// Code exchange and OAuth refresh against the maker's web application.
#include "zeph/auth/norvu_auth_client.h"

#include "zeph/base/log.h"

#include "zeph/auth/answers.h"
#include "zeph/auth/jwt.h"

namespace zeph::auth {

namespace asio = boost::asio;
namespace json = boost::json;
using http_client::Result;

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

  tokens_.access_token = access;
  if (auto refresh = text_field(data, "refresh_token")) tokens_.refresh_token = *refresh;
  tokens_.expires_at = clock_.now() + expires_in.value() - kExpiryMarginS;
  tokens_.user_id = text_or_empty(data, "user_id");
  tokens_.username = text_or_empty(data, "username");
  tokens_.email = text_or_empty(data, "email");
  tokens_.supabase_access_token = text_or_empty(data, "supabase_access_token");
  tokens_.supabase_refresh_token = text_or_empty(data, "supabase_refresh_token");
  if (!tokens_.supabase_access_token.empty()) tokens_.supabase_expires_at = jwt_exp(tokens_.supabase_access_token);
  supabase_refresh_failed_until_ = 0;
  co_await save_tokens_to_db();
  co_return answer;
}

asio::awaitable<Result<Done>> NorvuAuthClient::refresh_access_token(AalDowngrade downgrade) {
  if (tokens_.access_token.empty()) {
    co_return Result<Done>::failure("No access token available for refresh");
  }
  http_client::Request req;
  req.method = "POST";
  req.url = oauth_url() + "/api/oauth/refresh-zeph";
  req.timeout = seconds_ms(kOauthTimeoutS);
  req.follow_redirects = true;
  http_client::set_json_body(req, json::object{{"access_token", tokens_.access_token},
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

  tokens_.access_token = *access;
  tokens_.expires_at = clock_.now() + expires_in.value() - kExpiryMarginS;
  std::string new_jwt = text_or_empty(data, "supabase_access_token");
  if (!new_jwt.empty()) {
    auto held_aal = jwt_text_claim(tokens_.supabase_access_token, "aal");
    auto new_aal = jwt_text_claim(new_jwt, "aal");
    if (held_aal == std::optional<std::string>("aal2") &&
        new_aal == std::optional<std::string>("aal1") &&
        downgrade == AalDowngrade::refuse) {
      SPDLOG_INFO("OAuth refresh returned aal1 Supabase token, keeping existing aal2 session");
    } else {
      tokens_.supabase_access_token = new_jwt;
      if (auto r = text_field(data, "supabase_refresh_token")) tokens_.supabase_refresh_token = *r;
      tokens_.supabase_expires_at = jwt_exp(tokens_.supabase_access_token);
    }
  }
  co_await save_tokens_to_db();
  co_return Done{};
}

asio::awaitable<Result<std::string>> NorvuAuthClient::ensure_token() {
  auto guard = co_await lock_.acquire();
  if (!tokens_.access_token.empty() && clock_.now() >= tokens_.expires_at) {
    auto r = co_await refresh_access_token();
    if (!r) co_return Result<std::string>::failure(r.error());
  }
  co_return tokens_.access_token;
}

}  // namespace zeph::auth
