// The multi-factor step: the verified TOTP factors of the hosted session, and the challenge
// and verification that raise it from "aal1" to "aal2".
#include "zeph/auth/norvu_auth_client.h"

#include <spdlog/spdlog.h>

#include "zeph/auth/answers.h"
#include "zeph/auth/jwt.h"
#include "zeph/base/json_text.h"
#include "zeph/base/log.h"

namespace zeph::auth {

namespace asio = boost::asio;
namespace json = boost::json;
using http_client::Result;

asio::awaitable<Result<json::array>> NorvuAuthClient::get_mfa_factors() {
  if (tokens_.supabase_access_token.empty()) co_return json::array();
  auto req = supabase_request("GET", "/auth/v1/user", kMfaTimeoutS);
  req.headers.emplace_back("Authorization", "Bearer " + tokens_.supabase_access_token);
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
    req.headers.emplace_back("Authorization", "Bearer " + tokens_.supabase_access_token);
    req.headers.emplace_back("Content-Type", "application/json");
    return req;
  };
  auto challenge_req = with_headers(supabase_request("POST", factor_path + "/challenge", kMfaTimeoutS));
  auto challenge = co_await fetch_(challenge_req);
  if (!challenge) co_return Result<bool>::failure(challenge.error());
  if (challenge->status != 200) {
    SPDLOG_WARN("MFA challenge failed: {}", challenge->body);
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
    SPDLOG_WARN("MFA verify failed: {}", verified->body);
    co_return false;
  }
  auto session = json_answer(verified, verify_req);
  if (!session) co_return Result<bool>::failure(session.error());
  if (auto jwt = text_field(session.value(), "access_token")) {
    tokens_.supabase_access_token = *jwt;
    tokens_.supabase_expires_at = jwt_exp(*jwt);
  }
  if (auto r = text_field(session.value(), "refresh_token")) tokens_.supabase_refresh_token = *r;
  co_await save_tokens_to_db();
  SPDLOG_INFO("MFA verification succeeded — session elevated to aal2");
  co_return true;
}

}  // namespace zeph::auth
