#include "zeph/hosted/norvu_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include "zeph/base/log.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "zeph/auth/answers.h"
#include "zeph/base/multipart.h"
#include "zeph/base/text.h"
#include "zeph/store/database.h"

namespace zeph::hosted {

namespace asio = boost::asio;
namespace json = boost::json;
using http_client::Request;
using http_client::Response;

namespace {

constexpr std::chrono::seconds kRestTimeout{15};
constexpr std::chrono::seconds kCreditsTimeout{15};
constexpr std::chrono::seconds kUploadTimeout{600};
constexpr std::chrono::seconds kReprocessTimeout{30};
// Longest excerpt of an unexpected answer in a log line.
constexpr std::size_t kLoggedAnswerChars = 1000;

std::string without_query(const std::string& url) { return url.substr(0, url.find('?')); }

Failure http_failure(const Response& res, const std::string& url) {
  return {Failure::Kind::http, res.status,
          "HTTP " + std::to_string(res.status) + " from " + without_query(url), res.body};
}

Failure transport_failure(const std::string& error, const std::string& url) {
  return {Failure::Kind::transport, 0, error + " (" + without_query(url) + ")", {}};
}

Failure answer_failure(std::string what) { return {Failure::Kind::answer, 0, std::move(what), {}}; }

// The JSON of an answer; an empty answer (204 and the like) is null.
Outcome<json::value> json_of(const Response& res, const std::string& url) {
  if (trim(res.body).empty()) return json::value(nullptr);
  boost::system::error_code ec;
  auto v = json::parse(res.body, ec);
  if (ec) return Outcome<json::value>::failure(answer_failure("answer from " + without_query(url) + " is not JSON"));
  return v;
}

// The answer of one call as JSON: statuses of 400 or more and transport failures fail.
Outcome<json::value> json_answer(const Result<Response>& res, const std::string& url) {
  if (!res) return Outcome<json::value>::failure(transport_failure(res.error(), url));
  if (res->is_error()) return Outcome<json::value>::failure(http_failure(res.value(), url));
  return json_of(res.value(), url);
}

std::string excerpt(const json::value& v) {
  std::string text = json::serialize(v);
  if (text.size() > kLoggedAnswerChars) text = text.substr(0, kLoggedAnswerChars) + "...";
  return text;
}

std::optional<std::string> text_of(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().as_string());
}

json::value field_or_null(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? json::value(nullptr) : it->value();
}

// The "accounts" object of a membership row.
Outcome<json::object> account_of(const json::value& row, std::string_view context) {
  if (row.is_object()) {
    auto it = row.as_object().find("accounts");
    if (it != row.as_object().end() && it->value().is_object()) return it->value().as_object();
  }
  return Outcome<json::object>::failure(
      answer_failure(fmt::format("{}: membership row without an accounts object: {}", context, excerpt(row))));
}

// The first row of a list answer as an object, or nothing when there is none.
Outcome<std::optional<json::object>> first_row(const json::value& result, std::string_view context) {
  auto rows = NorvuClient::as_list(result, context);
  if (rows.empty()) return std::optional<json::object>();
  if (!rows.front().is_object()) {
    return Outcome<std::optional<json::object>>::failure(
        answer_failure(fmt::format("{}: row is not an object: {}", context, excerpt(rows.front()))));
  }
  return std::optional<json::object>(rows.front().as_object());
}

std::string query_suffix(const NorvuClient::QueryPairs& query) {
  return query.empty() ? std::string() : "?" + http_client::form_encode(query);
}

}  // namespace

NorvuClient::NorvuClient(HostedConfig config, auth::NorvuAuthClient& auth, EngineRef engine, Fetch fetch)
    : config_(std::move(config)),
      auth_(auth),
      engine_(std::move(engine)),
      fetch_(fetch ? std::move(fetch) : Fetch([](Request r) { return http_client::fetch(std::move(r)); })),
      session_(std::make_shared<Session>()) {}

bool NorvuClient::is_local_supabase() const {
  auto url = to_lower(config_.supabase_url);
  return url.find("localhost") != std::string::npos || url.find("127.0.0.1") != std::string::npos;
}

bool NorvuClient::is_available() const {
  return !config_.supabase_url.empty() && (auth_.is_authenticated() || is_local_supabase());
}

std::optional<std::string> NorvuClient::cached_org_id() const { return session_->cached_org_id; }

void NorvuClient::reset() { session_ = std::make_shared<Session>(); }

std::string NorvuClient::supabase_url() const { return http_client::strip_trailing_slashes(config_.supabase_url); }
std::string NorvuClient::backend_url() const { return http_client::strip_trailing_slashes(config_.backend_url); }

http_client::Headers NorvuClient::supabase_headers(const std::optional<std::string>& jwt) const {
  const std::string& key = config_.supabase_anon_key;
  return {{"apikey", key},
          {"Content-Type", "application/json"},
          {"Prefer", "return=representation"},
          {"Authorization", "Bearer " + (jwt && !jwt->empty() ? *jwt : key)}};
}

http_client::Headers NorvuClient::headers_anon_only() const {
  const std::string& key = config_.supabase_anon_key;
  return {{"apikey", key},
          {"Authorization", "Bearer " + key},
          {"Content-Type", "application/json"},
          {"Prefer", "return=representation"}};
}

asio::awaitable<Outcome<json::value>> NorvuClient::sb_get(std::string path, QueryPairs query) {
  RestCall call{"GET", std::move(path), std::move(query), std::nullopt};
  co_return co_await request(session_, std::move(call));
}

asio::awaitable<Outcome<json::value>> NorvuClient::sb_post(std::string path, json::value body) {
  RestCall call{"POST", std::move(path), {}, std::move(body)};
  co_return co_await request(session_, std::move(call));
}

asio::awaitable<Outcome<json::value>> NorvuClient::sb_patch(std::string path, QueryPairs query, json::value body) {
  RestCall call{"PATCH", std::move(path), std::move(query), std::move(body)};
  co_return co_await request(session_, std::move(call));
}

asio::awaitable<Outcome<json::value>> NorvuClient::request(SessionPtr s, RestCall call) {
  const std::string& method = call.method;
  const std::string& path = call.path;
  const std::optional<json::value>& body = call.body;
  Request req;
  req.method = method;
  req.url = supabase_url() + path + query_suffix(call.query);
  req.timeout = kRestTimeout;
  req.follow_redirects = false;
  if (method == "POST" || method == "PATCH") {
    req.body = json::serialize(body && !body->is_null() ? *body : json::value(json::object()));
  }
  req.headers = supabase_headers(co_await auth_.ensure_supabase_token());

  auto res = co_await fetch_(req);
  if (res && res->status == 401) {
    if (auto jwt = co_await auth_.refresh_supabase_token()) {
      req.headers = supabase_headers(jwt);
      res = co_await fetch_(req);
    }
  }
  if (res && res->status == 401 && is_local_supabase()) {
    req.headers = headers_anon_only();
    res = co_await fetch_(req);
  }
  if (res && res->status == 401) co_await handle_persistent_401(s);

  auto answer = json_answer(res, req.url);
  if (answer && method == "GET") {
    if (answer->is_array())
      SPDLOG_DEBUG("Supabase GET {} returned {} rows", path, answer->as_array().size());
    else
      SPDLOG_DEBUG("Supabase GET {} returned non-list response", path);
  }
  co_return answer;
}

asio::awaitable<void> NorvuClient::handle_persistent_401(SessionPtr s) {
  s->cached_org_id.reset();
  if (auto under_way = s->recovery) {
    SPDLOG_DEBUG("Supabase JWT refused while a recovery is under way; waiting for it");
    co_await under_way->done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  if (s->recovered_at && auth_.now() < *s->recovered_at + auth::kCooldownS) {
    SPDLOG_DEBUG("Supabase JWT refused again {}s after the last recovery; no new forced refresh before {}s",
                 auth::whole(auth_.now() - *s->recovered_at), auth::whole(auth::kCooldownS));
    co_return;
  }
  // Ends the recovery for those waiting, also when this task is stopped midway.
  struct Ending {
    SessionPtr s;
    ~Ending() {
      if (auto r = std::exchange(s->recovery, nullptr)) r->done.cancel();
    }
  } ending{s};
  s->recovery = std::make_shared<Recovery>(co_await asio::this_coro::executor);

  SPDLOG_WARN("Supabase JWT invalid after refresh attempt — clearing Supabase tokens");
  co_await auth_.clear_supabase_tokens();
  if (auth_.is_authenticated()) {
    try {
      auto results = co_await auth_.refresh_all_tokens(true);
      if (!auth_.supabase_token().empty())
        SPDLOG_INFO("Recovered Supabase JWT via token refresh: {}", results.to_log_text());
      else
        SPDLOG_INFO("Token refresh succeeded but no new Supabase token: {}", results.to_log_text());
    } catch (const std::exception& e) {
      SPDLOG_WARN("Token refresh during Supabase recovery failed: {}", e.what());
    }
  }
  s->recovered_at = auth_.now();
}

json::array NorvuClient::as_list(const json::value& result, std::string_view context) {
  if (result.is_array()) return result.as_array();
  SPDLOG_WARN("Expected list from {} but got: {}", context, excerpt(result));
  return {};
}

asio::awaitable<json::array> NorvuClient::get_organizations() { co_return co_await organizations(session_); }

asio::awaitable<json::array> NorvuClient::organizations(SessionPtr s) {
  RestCall call{"GET", "/rest/v1/accounts_memberships",
                {{"select", "account_id,account_role,accounts!inner(id,name,email,picture_url,slug)"},
                 {"accounts.is_personal_account", "eq.false"}},
                std::nullopt};
  auto res = co_await request(s, std::move(call));
  Outcome<json::array> orgs = json::array();
  if (res) {
    for (const auto& row : as_list(res.value(), "get_organizations")) {
      auto account = account_of(row, "get_organizations");
      if (!account) {
        orgs = Outcome<json::array>::failure(account.error());
        break;
      }
      account->insert_or_assign("role", field_or_null(row.as_object(), "account_role"));
      orgs->push_back(std::move(account.value()));
    }
  } else {
    orgs = Outcome<json::array>::failure(res.error());
  }
  if (orgs) co_return std::move(orgs.value());
  if (orgs.error().kind == Failure::Kind::http && orgs.error().status == 401)
    co_await handle_persistent_401(s);
  else
    SPDLOG_WARN("get_organizations failed: {}", orgs.error().message);
  co_return json::array();
}

asio::awaitable<Outcome<std::optional<json::object>>> NorvuClient::get_profile() {
  co_return co_await profile(session_);
}

asio::awaitable<Outcome<std::optional<json::object>>> NorvuClient::profile(SessionPtr s) {
  using R = Outcome<std::optional<json::object>>;
  const std::string user_id = auth_.user_id();
  if (user_id.empty()) co_return std::optional<json::object>();
  RestCall call{"GET", "/rest/v1/accounts",
                {{"select", "id,name,email,picture_url,first_name,last_name"},
                 {"is_personal_account", "eq.true"},
                 {"primary_owner_user_id", "eq." + user_id}},
                std::nullopt};
  auto res = co_await request(s, std::move(call));
  if (!res) co_return R::failure(res.error());
  co_return first_row(res.value(), "get_profile");
}

asio::awaitable<Outcome<std::optional<std::string>>> NorvuClient::get_org_id() {
  co_return co_await org_id(session_);
}

asio::awaitable<Outcome<std::optional<std::string>>> NorvuClient::org_id(SessionPtr s) {
  using R = Outcome<std::optional<std::string>>;
  if (s->cached_org_id) co_return s->cached_org_id;

  auto local_fallback = [this, s]() -> asio::awaitable<std::optional<std::string>> {
    if (!is_local_supabase()) co_return std::nullopt;
    auto ids = co_await resolve_local_ids(s);
    if (ids.org_id) s->cached_org_id = ids.org_id;
    co_return ids.org_id;
  };

  auto orgs = co_await organizations(s);
  std::vector<std::string> ids;
  for (const auto& org : orgs) {
    if (auto id = text_of(org.as_object(), "id")) ids.push_back(*id);
  }
  std::optional<std::string> personal_id;
  auto personal = co_await profile(s);
  if (!personal) {
    const Failure& f = personal.error();
    if (f.kind == Failure::Kind::http && f.status == 401)
      co_await handle_persistent_401(s);
    else
      SPDLOG_WARN("get_org_id failed, falling back: {}", f.message);
    co_return co_await local_fallback();
  }
  if (personal.value()) personal_id = text_of(*personal.value(), "id");
  if (personal_id) ids.push_back(*personal_id);

  if (ids.empty()) co_return co_await local_fallback();

  auto stored = co_await load_stored_org_id();
  if (!stored) co_return R::failure(stored.error());
  if (stored.value() && std::find(ids.begin(), ids.end(), *stored.value()) != ids.end()) {
    s->cached_org_id = stored.value();
    co_return stored.value();
  }
  // The first team organisation, else the personal account; not stored as the choice.
  s->cached_org_id = ids.front();
  co_return ids.front();
}

asio::awaitable<Outcome<Done>> NorvuClient::switch_org(std::string org_id) {
  using R = Outcome<Done>;
  SessionPtr s = session_;
  auto orgs = co_await organizations(s);
  bool member = std::any_of(orgs.begin(), orgs.end(), [&](const json::value& org) {
    return text_of(org.as_object(), "id") == std::optional<std::string>(org_id);
  });
  if (!member) {
    auto personal = co_await profile(s);
    if (!personal) co_return R::failure(personal.error());
    member = personal.value() && text_of(*personal.value(), "id") == std::optional<std::string>(org_id);
  }
  if (!member) {
    co_return R::failure({Failure::Kind::not_member, 0, "User is not a member of org " + org_id, {}});
  }
  s->cached_org_id = org_id;
  co_return co_await persist_org_id(std::move(org_id));
}

asio::awaitable<Outcome<std::optional<std::string>>> NorvuClient::load_stored_org_id() {
  using R = Outcome<std::optional<std::string>>;
  Engine* engine = engine_ ? engine_() : nullptr;
  if (!engine) co_return R::failure({Failure::Kind::store, 0, "store not open", {}});
  try {
    auto job = [](sqlite3* db) { return read_appsetting(db, kActiveOrgIdRow); };
    co_return co_await engine->run(std::move(job));
  } catch (const std::exception& e) {
    co_return R::failure({Failure::Kind::store, 0, e.what(), {}});
  }
}

asio::awaitable<Outcome<Done>> NorvuClient::persist_org_id(std::string org_id) {
  using R = Outcome<Done>;
  Engine* engine = engine_ ? engine_() : nullptr;
  if (!engine) co_return R::failure({Failure::Kind::store, 0, "store not open", {}});
  try {
    auto job = [org_id = std::move(org_id)](sqlite3* db) {
      upsert_appsettings(db, {{kActiveOrgIdRow, org_id}});
      return 0;
    };
    co_await engine->run_ordered(std::move(job));
    co_return Done{};
  } catch (const std::exception& e) {
    co_return R::failure({Failure::Kind::store, 0, e.what(), {}});
  }
}

asio::awaitable<LocalIds> NorvuClient::resolve_local_ids(SessionPtr s) {
  if (s->local_ids.org_id && s->local_ids.user_id) co_return s->local_ids;
  auto first = [this, s](std::string path, std::string select,
                         std::string context) -> asio::awaitable<Outcome<std::optional<json::object>>> {
    RestCall call{"GET", std::move(path), {{"select", std::move(select)}, {"limit", "1"}}, std::nullopt};
    auto res = co_await request(s, std::move(call));
    if (!res) co_return Outcome<std::optional<json::object>>::failure(res.error());
    co_return first_row(res.value(), context);
  };
  std::string chat_path = "/rest/v1/app_chat", chat_select = "org_uuid,user_id", chat_context = "app_chat";
  auto chat = co_await first(chat_path, chat_select, chat_context);
  if (!chat) {
    SPDLOG_WARN("Failed to resolve local Supabase IDs: {}", chat.error().message);
    co_return LocalIds{};
  }
  LocalIds found;
  if (chat.value()) {
    found = {text_of(*chat.value(), "org_uuid"), text_of(*chat.value(), "user_id")};
  } else {
    std::string path = "/rest/v1/accounts_memberships", select = "account_id,user_id",
                context = "accounts_memberships";
    auto membership = co_await first(path, select, context);
    if (!membership) {
      SPDLOG_WARN("Failed to resolve local Supabase IDs: {}", membership.error().message);
      co_return LocalIds{};
    }
    if (!membership.value()) co_return LocalIds{};
    found = {text_of(*membership.value(), "account_id"), text_of(*membership.value(), "user_id")};
  }
  s->local_ids = found;
  co_return found;
}

asio::awaitable<Outcome<json::value>> NorvuClient::create_organisation(std::string name) {
  RestCall call{"POST", "/rest/v1/rpc/create_team_account", {}, json::value(json::object{{"account_name", name}})};
  co_return co_await request(session_, std::move(call));
}

asio::awaitable<Outcome<json::value>> NorvuClient::get_credits() {
  SessionPtr s = session_;
  auto credits = [&]() -> asio::awaitable<Outcome<json::value>> {
    auto org = co_await org_id(s);
    if (!org) co_return Outcome<json::value>::failure(org.error());
    const std::string& user_id = auth_.user_id();
    json::value user = user_id.empty() ? json::value(nullptr) : json::value(user_id);
    json::value org_value = org.value() ? json::value(*org.value()) : user;
    RestCall call{"POST", "/rest/v1/rpc/get_credits_information", {},
                  json::value(json::object{{"p_org_uuid", org_value}, {"p_user_id", user}})};
    auto answer = co_await request(s, std::move(call));
    if (!answer) co_return answer;
    co_return json::value(json::object{{"credits", std::move(answer.value())}});
  };
  auto answer = co_await credits();
  if (answer) co_return answer;
  SPDLOG_WARN("Credits query failed, falling back to OAuth proxy: {}", answer.error().message);
  co_return co_await oauth_get_credits();
}

asio::awaitable<Outcome<json::value>> NorvuClient::oauth_get_credits() {
  using R = Outcome<json::value>;
  auto token = co_await auth_.ensure_token();
  if (!token) co_return R::failure({Failure::Kind::transport, 0, token.error(), {}});
  // Signed out: there is no token to ask with.
  if (token.value().empty()) co_return R::failure({Failure::Kind::http, 401, "Not signed in to Norvu", {}});
  Request req;
  req.url = http_client::strip_trailing_slashes(config_.oauth_url) + "/api/oauth/credits";
  req.headers = {{"Authorization", "Bearer " + token.value()}};
  req.timeout = kCreditsTimeout;
  req.follow_redirects = true;
  co_return json_answer(co_await fetch_(req), req.url);
}

http_client::Headers NorvuClient::tuvren_headers() const {
  const std::string& jwt = auth_.supabase_token();
  if (jwt.empty()) return {};
  return {{"Authorization", "Bearer " + jwt}};
}

asio::awaitable<Outcome<json::value>> NorvuClient::docs_upload_file(std::string org_id, std::string filename,
                                                                   std::string_view bytes,
                                                                   std::string content_type,
                                                                   std::string origin) {
  Request req;
  req.method = "POST";
  req.url = backend_url() + "/files/upload";
  req.timeout = kUploadTimeout;
  req.follow_redirects = true;
  req.headers = tuvren_headers();
  const std::string boundary = multipart::make_boundary();
  req.body = multipart::build({{"org_uuid", org_id, std::nullopt, {}},
                               {"language", "en", std::nullopt, {}},
                               {"origin", origin, std::nullopt, {}},
                               {"file", bytes, filename, content_type}},
                              boundary);
  req.headers.emplace_back("Content-Type", multipart::content_type(boundary));
  const std::string url = req.url;
  auto res = co_await fetch_(std::move(req));
  co_return json_answer(res, url);
}

asio::awaitable<Result<Response>> NorvuClient::docs_reprocess_file(std::string file_id) {
  Request req;
  req.method = "POST";
  req.url = backend_url() + "/files/reprocess/" + http_client::percent_encode_segment(file_id);
  req.timeout = kReprocessTimeout;
  req.follow_redirects = true;
  req.headers = tuvren_headers();
  co_return co_await fetch_(std::move(req));
}

asio::awaitable<Outcome<std::optional<json::object>>> NorvuClient::get_organisation() {
  using R = Outcome<std::optional<json::object>>;
  SessionPtr s = session_;
  RestCall call{
      "GET", "/rest/v1/accounts_memberships",
      {{"select", "account_id,account_role,accounts!inner(id,name,slug,picture_url,primary_owner_user_id,theme)"},
       {"accounts.is_personal_account", "eq.false"}},
      std::nullopt};
  auto res = co_await request(s, std::move(call));
  if (!res) co_return R::failure(res.error());
  auto rows = as_list(res.value(), "get_organisation");
  if (rows.empty()) co_return std::optional<json::object>();
  auto active = co_await org_id(s);
  if (!active) co_return R::failure(active.error());

  const json::value* chosen = &rows.front();
  for (const auto& row : rows) {
    auto account = account_of(row, "get_organisation");
    if (account && active.value() && text_of(account.value(), "id") == active.value()) {
      chosen = &row;
      break;
    }
  }
  auto account = account_of(*chosen, "get_organisation");
  if (!account) co_return R::failure(account.error());
  const json::object& a = account.value();
  json::value theme = nullptr;
  if (auto it = a.find("theme"); it != a.end() && it->value().is_object()) {
    const auto& t = it->value().as_object();
    theme = json::object{{"primary", field_or_null(t, "primary")},
                         {"primaryForeground", field_or_null(t, "primaryForeground")}};
  }
  co_return std::optional<json::object>(json::object{
      {"id", field_or_null(a, "id")},
      {"name", field_or_null(a, "name")},
      {"slug", field_or_null(a, "slug")},
      {"picture_url", field_or_null(a, "picture_url")},
      {"primary_owner_user_id", field_or_null(a, "primary_owner_user_id")},
      {"role", field_or_null(chosen->as_object(), "account_role")},
      {"theme", std::move(theme)}});
}

asio::awaitable<Outcome<json::array>> NorvuClient::get_phone_team_vocabulary(std::string team_id) {
  using R = Outcome<json::array>;
  RestCall call{"GET", "/rest/v1/app_phone_team_settings",
                {{"select", "vocabulary"}, {"team_id", "eq." + team_id}, {"limit", "1"}},
                std::nullopt};
  auto res = co_await request(session_, std::move(call));
  if (!res) co_return R::failure(res.error());
  auto row = first_row(res.value(), "get_phone_team_vocabulary");
  if (!row) co_return R::failure(row.error());
  if (!row.value()) co_return json::array();
  auto it = row.value()->find("vocabulary");
  if (it == row.value()->end() || !it->value().is_array()) co_return json::array();
  co_return it->value().as_array();
}

}  // namespace zeph::hosted
