#include "zeph/routers/norvu_auth.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <memory>
#include <stdexcept>

#include "zeph/app/app.h"
#include "zeph/auth/norvu_auth_client.h"
#include "zeph/client/http_client.h"
#include "zeph/base/log.h"
#include "zeph/base/text.h"
#include "zeph/routers/pages.h"

namespace zeph::routers {

namespace asio = boost::asio;
namespace json = boost::json;
using http::Request;
using http::Response;
using http::Status;

namespace {

json::value text_or_null(const std::string& s) { return s.empty() ? json::value(nullptr) : json::value(s); }

bool nonempty(const std::optional<std::string>& v) { return v && !v->empty(); }

// The end of the callback: JSON for "format=json", otherwise the browser goes on to the
// result page.
Response callback_answer(bool as_json, bool success, const std::string& error) {
  if (as_json) {
    json::object o{{"success", success}};
    if (!success) o["error"] = error;
    return Response::json(o);
  }
  if (success) return Response::redirect("/api/norvu/connected?success=true");
  return Response::redirect("/api/norvu/connected?success=false&error=" +
                            http_client::percent_encode_path(error));
}

asio::awaitable<Response> norvu_status(App& app) {
  auto& client = app.auth();
  const auto& s = app.settings;
  json::object o;
  o["configured"] = client.is_configured();
  o["authenticated"] = client.is_authenticated();
  o["has_supabase_token"] = !client.supabase_token().empty();
  o["user_id"] = text_or_null(client.user_id());
  o["username"] = text_or_null(client.username());
  o["email"] = text_or_null(client.email());
  o["tuvren_chat_url"] = client.is_authenticated() && !s.NORVU_BACKEND_URL.empty()
                             ?json::value(http_client::strip_trailing_slashes(s.NORVU_BACKEND_URL) + "/chat/agent/completions")
                             : json::value(nullptr);
  o["norvu_web_url"] = text_or_null(client.oauth_url());
  co_return Response::json(o);
}

// A page of another site may not start a sign-in (which would also end the one under way):
// the browser marks its requests "Sec-Fetch-Site: cross-site". The page's own origins pass;
// the system browser (a typed or opened address: "none") and the desktop program's bridge
// (no such header) do too.
bool cross_site_refused(const http::AccessPolicy& policy, const Request& req) {
  auto site = req.header("sec-fetch-site");
  if (!site || to_lower(trim(*site)) != "cross-site") return false;
  auto origin = req.header("origin");
  return !origin || !policy.origin_allowed(*origin);
}

asio::awaitable<Response> norvu_authorize(App& app, Request& req) {
  if (cross_site_refused(app.policy, req))
    co_return Response::error(Status::forbidden, "Cross-site request refused");
  auto& client = app.auth();
  if (!client.is_configured()) co_return Response::json(json::object{{"error", "Norvu client ID not configured"}});
  std::string url = client.get_authorize_url();
  auto accept = req.header("accept");
  if (accept && accept->find("application/json") != std::string_view::npos) {
    co_return Response::json(json::object{{"url", url}});
  }
  co_return Response::redirect(url);
}

asio::awaitable<Response> norvu_callback(auth::NorvuAuthClient& client, Request& req) {
  http::Validator v;
  auto code = v.query_text(req, "code");
  auto state = v.query_text(req, "state");
  auto error = v.query_text(req, "error");
  auto access_token = v.query_text(req, "access_token");
  auto refresh_token = v.query_text(req, "refresh_token");
  auto oauth_access_token = v.query_text(req, "oauth_access_token");
  auto supabase_access_token = v.query_text(req, "supabase_access_token");
  auto supabase_refresh_token = v.query_text(req, "supabase_refresh_token");
  auto user_id = v.query_text(req, "user_id");
  auto username = v.query_text(req, "username");
  auto email = v.query_text(req, "email");
  auto expires_in = v.query_int(req, "expires_in");
  auto format = v.query_text(req, "format");
  if (!v.ok()) co_return v.response();
  const bool as_json = format == std::optional<std::string>("json");

  if (nonempty(error)) {
    SPDLOG_ERROR("Norvu OAuth provider returned error: {}", *error);
    co_return callback_answer(as_json, false, *error);
  }

  std::string failure;
  if (nonempty(access_token) && nonempty(supabase_access_token)) {
    // Tokens handed over directly are taken only for the sign-in this service started:
    // otherwise any page could sign the user in to an account of its choosing.
    if (!client.consume_state(state.value_or(""))) {
      failure = "OAuth state mismatch";
    } else {
      auth::NorvuAuthClient::Tokens t;
      t.oauth_access_token = nonempty(oauth_access_token) ? *oauth_access_token : *access_token;
      t.refresh_token = refresh_token.value_or("");
      t.supabase_access_token = *supabase_access_token;
      t.supabase_refresh_token = supabase_refresh_token.value_or("");
      t.user_id = user_id.value_or("");
      t.username = username.value_or("");
      t.email = email.value_or("");
      t.expires_in = expires_in && *expires_in != 0 ? *expires_in : auth::kDefaultExpiresInS;
      co_await client.apply_tokens(std::move(t));
    }
  } else if (nonempty(code)) {
    auto exchanged = co_await client.exchange_code(*code, state.value_or(""));
    if (!exchanged) failure = exchanged.error();
  } else {
    failure = "No authorization code or tokens received";
  }

  if (!failure.empty()) {
    SPDLOG_ERROR("Norvu OAuth callback failed\n{}OAuthCallbackError: {}", current_trace(1), failure);
    co_return callback_answer(as_json, false, failure);
  }
  co_return callback_answer(as_json, true, {});
}

asio::awaitable<Response> norvu_supabase_config(App& app) {
  auto& client = app.auth();
  if (!client.is_authenticated()) co_return Response::error(Status::unauthorized, "Not authenticated");
  auto jwt = co_await client.ensure_supabase_token();
  if (!jwt) co_return Response::error(Status::unauthorized, "No Supabase token");
  json::object o;
  o["supabase_url"] = app.settings.NORVU_SUPABASE_URL;
  o["anon_key"] = app.settings.NORVU_SUPABASE_ANON_KEY;
  o["access_token"] = *jwt;
  auto profile = co_await app.norvu().get_profile();
  if (!profile) throw std::runtime_error("profile lookup: " + profile.error().message);
  json::value account_id = nullptr;
  if (profile.value()) {
    if (auto id = profile.value()->find("id"); id != profile.value()->end()) account_id = id->value();
  }
  o["account_id"] = std::move(account_id);
  co_return Response::json(o);
}

asio::awaitable<Response> norvu_force_refresh(auth::NorvuAuthClient& client) {
  if (!client.is_authenticated()) co_return Response::json(auth::RefreshResult{}.to_json());
  auto result = co_await client.refresh_all_tokens(true);
  co_return Response::json(result.to_json());
}

asio::awaitable<Response> norvu_mfa_status(auth::NorvuAuthClient& client) {
  json::object o{{"needs_mfa", false}, {"factors", json::array()}};
  if (!client.is_authenticated() || !client.needs_mfa()) co_return Response::json(o);
  auto factors = co_await client.get_mfa_factors();
  if (!factors) throw std::runtime_error("MFA factors: " + factors.error());
  json::array listed;
  for (auto& f : factors.value()) {
    const auto& fo = f.as_object();
    auto name = fo.find("friendly_name");
    auto id = fo.find("id");
    listed.push_back(json::object{
        {"id", id == fo.end() ? json::value(nullptr) : id->value()},
        {"friendly_name", name != fo.end() && name->value().is_string() ? name->value() : json::value("")}});
  }
  o["needs_mfa"] = !listed.empty();
  o["factors"] = std::move(listed);
  co_return Response::json(o);
}

asio::awaitable<Response> norvu_mfa_verify(auth::NorvuAuthClient& client, Request& req) {
  http::Validator v;
  auto body = v.body_object(req);
  std::optional<std::string> factor_id, code;
  if (body) {
    factor_id = v.field_text(*body, "factor_id");
    code = v.field_text(*body, "code");
  }
  if (!v.ok()) co_return v.response();
  if (!nonempty(factor_id) || !nonempty(code)) {
    co_return Response::json(json::object{{"success", false}, {"error", "Missing factor_id or code"}});
  }
  auto verified = co_await client.verify_mfa(*factor_id, *code);
  if (!verified) throw std::runtime_error("MFA verify: " + verified.error());
  co_return Response::json(json::object{{"success", verified.value()}});
}

asio::awaitable<Response> norvu_disconnect(App& app) {
  // Sign-out runs as a task of its own, so that it ends even when the client goes away.
  co_await asio::co_spawn(app.ioc, app.auth().clear_tokens(), asio::use_awaitable);
  co_return Response::json(json::object{{"success", true}});
}

}  // namespace

std::string connected_page(bool success, std::string_view error) {
  std::string body = success ? "<h1 class=\"ok\">Norvu account connected</h1>\n"
                               "<p>This window will close automatically.</p>\n"
                             : "<h1 class=\"err\">Connection failed</h1>\n<p>" +
                                   (error.empty() ? std::string("Unknown error") : html_escape(error)) + "</p>\n";
  std::string script = std::string("\ntry { if (window.opener) { window.opener.postMessage({type: \"norvu_auth\", success: ") +
                       (success ? "true" : "false") +
                       "}, \"*\"); } } catch (e) {}\n"
                       "setTimeout(function () { try { window.close(); } catch (e) {} }, 1500);\n";
  return html_page("", body, script, ".err { color: #ef4444; }\n");
}

void register_norvu_auth(App& app) {
  auto& client = app.auth();
  auto& r = app.router;
  r.add({"GET"}, "/api/norvu/status", [&app](Request&) { return norvu_status(app); });
  r.add({"GET"}, "/api/norvu/authorize", [&app](Request& req) { return norvu_authorize(app, req); });
  // The callback's query (code, state, tokens) never reaches the access log.
  r.add({"GET"}, "/api/norvu/callback", [&client](Request& req) { return norvu_callback(client, req); },
        http::RouteOptions{.log_query = false});
  r.add({"GET"}, "/api/norvu/connected", [](Request& req) -> asio::awaitable<Response> {
    auto success = req.query.get("success").value_or("true");
    auto error = req.query.get("error").value_or("");
    co_return Response::html(connected_page(success == "true", error));
  });
  r.add({"GET"}, "/api/norvu/supabase-config", [&app](Request&) { return norvu_supabase_config(app); });
  r.add({"POST"}, "/api/norvu/force-refresh", [&client](Request&) { return norvu_force_refresh(client); });
  r.add({"GET"}, "/api/norvu/mfa-status", [&client](Request&) { return norvu_mfa_status(client); });
  r.add({"POST"}, "/api/norvu/mfa-verify", [&client](Request& req) { return norvu_mfa_verify(client, req); });
  r.add({"POST"}, "/api/norvu/disconnect", [&app](Request&) { return norvu_disconnect(app); });
}

}  // namespace zeph::routers
