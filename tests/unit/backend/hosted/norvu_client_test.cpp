// The hosted-database client's decisions, with a scripted fetch in place of the network (the
// same fetch serves the sign-in client's refresh calls), the real store on a temporary
// folder and a fake wall clock.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <deque>
#include <map>

#include "support/test_env.h"
#include "unit/backend/signin/signin_test_util.h"
#include "zeph/app/app.h"
#include "zeph/base/multipart.h"
#include "zeph/routers/phone_analyze.h"
#include "zeph/startup_steps.h"
#include "zeph/hosted/norvu_client.h"
#include "zeph/store/database.h"

namespace {

using namespace signin_test;
using namespace zeph;
using hosted::Failure;
using hosted::NorvuClient;
namespace json = boost::json;
using http_client::Response;

const std::string kJwt = jwt_with(4102444800, "aal1");

// Answers calls by "METHOD /path" from queues (the last answer of a queue repeats) and
// records every call.
struct Script {
  struct Call {
    std::string method, path, query, body;
    http_client::Headers headers;
    std::string header(const std::string& name) const {
      for (auto& [k, v] : headers)
        if (k == name) return v;
      return "<none>";
    }
  };
  std::vector<Call> calls;
  std::map<std::string, std::deque<Result<Response>>> answers;
  std::function<void(const Call&)> on_call;
  std::map<std::string, std::chrono::milliseconds> delays;  // "METHOD /path" -> before answering

  void set(const std::string& key, std::vector<Result<Response>> list) {
    answers[key] = std::deque<Result<Response>>(list.begin(), list.end());
  }
  int count(const std::string& key) const {
    int n = 0;
    for (auto& c : calls) n += (c.method + " " + c.path) == key;
    return n;
  }
  auth::Fetch fetch() {
    return [this](http_client::Request r) -> asio::awaitable<Result<Response>> {
      auto url = boost::urls::parse_uri(r.url);
      Call c{r.method, url ? std::string(url->path()) : r.url, url ? std::string(url->encoded_query()) : "",
             r.body, r.headers};
      calls.push_back(c);
      if (on_call) on_call(c);
      if (auto d = delays.find(c.method + " " + c.path); d != delays.end()) {
        asio::steady_timer pause(co_await asio::this_coro::executor, d->second);
        co_await pause.async_wait(asio::use_awaitable);
      }
      auto it = answers.find(c.method + " " + c.path);
      if (it == answers.end() || it->second.empty()) co_return answer(404, R"({"message":"not scripted"})");
      auto a = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
      co_return a;
    };
  }
  static Result<Response> answer(int status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Result<Response> fail(std::string error) { return Result<Response>::failure(std::move(error)); }
};

const std::string kMemberships = "GET /rest/v1/accounts_memberships";
const std::string kAccounts = "GET /rest/v1/accounts";

Result<Response> ok(std::string body) { return Script::answer(200, std::move(body)); }

const char* kTwoTeams =
    R"([{"account_id":"org-a","account_role":"owner","accounts":{"id":"org-a","name":"Alpha","email":null,"picture_url":null,"slug":"alpha"}},)"
    R"({"account_id":"org-b","account_role":"member","accounts":{"id":"org-b","name":"Beta","email":null,"picture_url":null,"slug":"beta"}}])";
const char* kPersonal = R"([{"id":"acc-personal","name":"Agent Smith","email":"agent@example.test","picture_url":null}])";

class NorvuClientTest : public ::testing::Test {
 protected:
  void SetUp() override { make(false); }

  void make(bool local, bool signed_in = true) {
    auth::AuthConfig ac{"norvu-phone-desktop", "https://web.example.test", supabase_url(local), "anon-key", 18741};
    store_ = std::make_shared<auth::MemoryTokenStore>();
    auth_ = std::make_unique<auth::NorvuAuthClient>(ac, store_,
                                                    std::make_shared<auth::TokenProtector>(dir_ / "keys"),
                                                    clock_.clock(), script_.fetch());
    if (signed_in) {
      auth::NorvuAuthClient::Tokens t{"oauth-access-0", "oauth-refresh-0", kJwt, "sb-refresh-0",
                                      "user-42", "agent", "agent@example.test", 3600};
      run_void([&] { return auth_->apply_tokens(t); });
    }
    if (!engine_) {
      engine_ = open_store(dir_.path());
      engine_->run_blocking([](sqlite3* db) {
        init_db(db);
        return 0;
      });
    }
    client_ = std::make_unique<NorvuClient>(
        hosted::HostedConfig{supabase_url(local), "anon-key", "https://api.example.test/api/v1/",
                             "https://web.example.test/"},
        *auth_, [this] { return store_open_ ? engine_.get() : nullptr; }, script_.fetch());
    script_.calls.clear();
  }
  static std::string supabase_url(bool local) {
    return local ? "http://127.0.0.1:54321/" : "https://project.supabase.example/";
  }
  void TearDown() override {
    if (engine_) engine_->dispose();
    const std::string text = log_.text();
    for (const std::string& secret : {std::string("oauth-access-"), std::string("sb-refresh-"), std::string("eyJ")}) {
      SCOPED_TRACE(secret);
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }

  std::optional<std::string> stored_choice() {
    return engine_->run_blocking([](sqlite3* db) { return read_appsetting(db, hosted::kActiveOrgIdRow); });
  }
  void store_choice(const std::string& id) {
    engine_->run_blocking([&](sqlite3* db) {
      upsert_appsettings(db, {{hosted::kActiveOrgIdRow, id}});
      return 0;
    });
  }
  std::optional<std::string> org_id() {
    auto r = run([&] { return client_->get_org_id(); });
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r ? r.value() : std::nullopt;
  }

  // The organisation "org-b" resolved (the stored choice); then "/rest/v1/t" refuses every
  // JWT, the hosted refresh fails and the web application's refresh hands out a new JWT.
  void refuse_every_jwt() {
    store_choice("org-b");
    script_.set(kMemberships, {ok(kTwoTeams)});
    script_.set(kAccounts, {ok(kPersonal)});
    ASSERT_EQ(org_id(), "org-b");
    script_.set("GET /rest/v1/t", {Script::answer(401, "{}")});
    script_.set("POST /auth/v1/token", {Script::answer(400, R"({"msg":"Invalid Refresh Token"})")});
    script_.set("POST /api/oauth/refresh-zeph",
                {ok(R"({"access_token":"oauth-access-1","expires_in":3600,"supabase_access_token":")" +
                    jwt_with(4102444800, "aal1") + "y" + R"("})")});
  }

  bool store_open_ = true;  // false: the client finds no store
  norvu::test::TempDir dir_{"norvu-hosted-unit"};
  LogCapture log_;
  FakeClock clock_;
  Script script_;
  std::shared_ptr<auth::MemoryTokenStore> store_;
  std::unique_ptr<auth::NorvuAuthClient> auth_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<NorvuClient> client_;
};

TEST_F(NorvuClientTest, RequestsCarryTheHeadersInOrderAndAnEmptyObjectAsDefaultBody) {
  script_.set("POST /rest/v1/rpc/x", {ok("{}")});
  script_.set("PATCH /rest/v1/app_files", {ok("[]")});
  script_.set("GET /rest/v1/t", {ok("[]")});
  ASSERT_TRUE(run([&] { return client_->sb_post("/rest/v1/rpc/x"); }).ok());
  ASSERT_TRUE(run([&] { return client_->sb_patch("/rest/v1/app_files", {{"id", "eq.a b&c"}}); }).ok());
  ASSERT_TRUE(run([&] { return client_->sb_get("/rest/v1/t", {{"select", "a,b!inner(c)"}}); }).ok());
  ASSERT_EQ(script_.calls.size(), 3u);
  const http_client::Headers expected{{"apikey", "anon-key"},
                                      {"Content-Type", "application/json"},
                                      {"Prefer", "return=representation"},
                                      {"Authorization", "Bearer " + kJwt}};
  for (auto& c : script_.calls) EXPECT_EQ(c.headers, expected) << c.path;
  EXPECT_EQ(script_.calls[0].body, "{}");
  EXPECT_EQ(script_.calls[1].body, "{}");
  EXPECT_EQ(script_.calls[1].query, "id=eq.a+b%26c");
  EXPECT_EQ(script_.calls[2].query, "select=a%2Cb%21inner%28c%29");
  EXPECT_EQ(script_.calls[2].body, "");
  EXPECT_TRUE(log_.has("Supabase GET /rest/v1/t returned 0 rows"));
}

TEST_F(NorvuClientTest, ARefusedJwtIsRefreshedOnceAndTheRequestSentAgain) {
  const std::string fresh = jwt_with(4102444800, "aal1") + "x";
  script_.set(kMemberships, {Script::answer(401, "{}"), ok(kTwoTeams)});
  script_.set("POST /auth/v1/token", {ok(R"({"access_token":")" + fresh + R"(","refresh_token":"sb-refresh-1"})")});
  auto orgs = run([&] { return client_->get_organizations(); });
  EXPECT_EQ(orgs.size(), 2u);
  ASSERT_EQ(script_.calls.size(), 3u);
  EXPECT_EQ(script_.calls[1].path, "/auth/v1/token");
  EXPECT_EQ(script_.calls[2].header("Authorization"), "Bearer " + fresh);
  EXPECT_EQ(json::serialize(orgs[1]),
            R"({"id":"org-b","name":"Beta","email":null,"picture_url":null,"slug":"beta","role":"member"})");
}

TEST_F(NorvuClientTest, ALastingRefusalDropsTheHostedTokensAndForcesARefresh) {
  ASSERT_NO_FATAL_FAILURE(refuse_every_jwt());
  auto r = run([&] { return client_->sb_get("/rest/v1/t", {}); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Failure::Kind::http);
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(client_->cached_org_id(), std::nullopt);
  EXPECT_TRUE(log_.has("Supabase JWT invalid after refresh attempt — clearing Supabase tokens"));
  EXPECT_TRUE(log_.has("Supabase tokens cleared from DB"));
  EXPECT_TRUE(log_.has("Recovered Supabase JWT via token refresh: {'oauth': True, 'supabase': True}"));
  EXPECT_EQ(script_.count("POST /api/oauth/refresh-zeph"), 1);
  // Not a local project: no key-only attempt.
  EXPECT_EQ(script_.count("GET /rest/v1/t"), 1);
}

TEST_F(NorvuClientTest, RequestsRefusedTogetherShareOneRecoveryAndItsCoolDown) {
  using namespace boost::asio::experimental::awaitable_operators;
  ASSERT_NO_FATAL_FAILURE(refuse_every_jwt());
  // The web application's refresh takes a while.
  script_.delays["POST /api/oauth/refresh-zeph"] = std::chrono::milliseconds(50);
  const auto refused = [&]() -> asio::awaitable<bool> {
    auto r = co_await client_->sb_get("/rest/v1/t", {});
    co_return !r.ok() && r.error().status == 401;
  };
  auto all = run([&]() -> asio::awaitable<std::tuple<bool, bool, bool>> {
    co_return co_await (refused() && refused() && refused());
  });
  EXPECT_EQ(all, std::make_tuple(true, true, true));
  EXPECT_EQ(script_.count("GET /rest/v1/t"), 3);
  EXPECT_EQ(script_.count("POST /api/oauth/refresh-zeph"), 1);
  const auto count = [&](const std::string& line) {
    std::size_t n = 0;
    for (auto at = log_.text().find(line); at != std::string::npos; at = log_.text().find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Supabase JWT invalid after refresh attempt — clearing Supabase tokens"), 1u);
  EXPECT_EQ(count("Recovered Supabase JWT via token refresh: {'oauth': True, 'supabase': True}"), 1u);

  // Within the cool-down after it: the organisation is forgotten, the new JWT kept, no refresh.
  const std::string recovered = auth_->supabase_token();
  script_.set(kMemberships, {ok(kTwoTeams)});
  ASSERT_EQ(org_id(), "org-b");
  clock_.t += 9;
  EXPECT_TRUE(run(refused));
  EXPECT_EQ(client_->cached_org_id(), std::nullopt);
  EXPECT_EQ(auth_->supabase_token(), recovered);
  EXPECT_EQ(script_.count("POST /api/oauth/refresh-zeph"), 1);
  EXPECT_TRUE(log_.has("Supabase JWT refused again 9s after the last recovery; no new forced refresh before 10s"));

  // After it, a refusal recovers again.
  clock_.t += 2;
  EXPECT_TRUE(run(refused));
  EXPECT_EQ(script_.count("POST /api/oauth/refresh-zeph"), 2);
  EXPECT_EQ(count("Supabase JWT invalid after refresh attempt — clearing Supabase tokens"), 2u);
}

// The start-up's deferred step "org_id", on the components the service makes.
TEST_F(NorvuClientTest, TheStartUpStepResolvesTheOrganisationAndSaysWhetherTheProxyIsAvailable) {
  struct Case {
    const char* name;
    bool signed_in, store_open;
    std::vector<std::string> lines;  // in order; empty: the step writes nothing
  };
  const Case cases[] = {
      {"resolved", true, true,
       {"info | Norvu org_id resolved: org-a", "info | Tuvren proxy available: True"}},
      {"the store failing", true, false,
       {"warning | org_id resolution failed: store not open", "info | Tuvren proxy available: False"}},
      {"signed out", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(false, c.signed_in);
    store_open_ = c.store_open;
    script_.set(kMemberships, {ok(kTwoTeams)});
    script_.set(kAccounts, {ok(kPersonal)});
    boost::asio::io_context ioc;
    zeph::App app(ioc);
    app.settings.NORVU_BACKEND_URL = "https://api.example.test/api/v1/";
    app.auth_client = std::move(auth_);
    app.norvu_client = std::move(client_);
    app.llm_client = std::make_unique<llm::LlmClientCache>(routers::tuvren_access(app));
    LogCapture log;
    run_void([&] { return startup::org_id(app); });
    std::size_t at = 0;
    for (const auto& line : c.lines) {
      at = log.text().find(line + "\n", at);
      EXPECT_NE(at, std::string::npos) << line << "\n" << log.text();
    }
    if (c.lines.empty()) {
      EXPECT_EQ(log.text().find("org_id"), std::string::npos) << log.text();
      EXPECT_TRUE(script_.calls.empty());
    }
    EXPECT_EQ(app.norvu().cached_org_id(), c.lines.empty() || !c.store_open ? std::nullopt
                                                                             : std::optional<std::string>("org-a"));
    auth_ = std::move(app.auth_client);
    client_ = std::move(app.norvu_client);
    store_open_ = true;
  }
}

TEST_F(NorvuClientTest, ALocalProjectTriesTheKeyOnlyHeadersBeforeGivingUp) {
  make(/*local=*/true);
  script_.set("GET /rest/v1/t", {Script::answer(401, "{}"), ok("[1]")});
  auto r = run([&] { return client_->sb_get("/rest/v1/t", {}); });
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(script_.count("GET /rest/v1/t"), 2);
  const http_client::Headers key_only{{"apikey", "anon-key"},
                                      {"Authorization", "Bearer anon-key"},
                                      {"Content-Type", "application/json"},
                                      {"Prefer", "return=representation"}};
  EXPECT_EQ(script_.calls.back().headers, key_only);
}

TEST_F(NorvuClientTest, TheActiveOrganisation) {
  struct Case {
    const char* name;
    const char* memberships;
    const char* personal;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"stored choice still a membership", kTwoTeams, kPersonal, "org-b", "org-b"},
      {"stored choice no longer a membership", kTwoTeams, kPersonal, "org-gone", "org-a"},
      {"stored choice is the personal account", kTwoTeams, kPersonal, "acc-personal", "acc-personal"},
      {"no team: the personal account", "[]", kPersonal, std::nullopt, "acc-personal"},
      {"no team, no personal account", "[]", "[]", "org-a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(false);
    engine_->run_blocking([](sqlite3* db) {
      delete_appsettings(db, {hosted::kActiveOrgIdRow});
      return 0;
    });
    if (c.stored) store_choice(*c.stored);
    script_.set(kMemberships, {ok(c.memberships)});
    script_.set(kAccounts, {ok(c.personal)});
    EXPECT_EQ(org_id(), c.expected);
    EXPECT_EQ(client_->cached_org_id(), c.expected);
    EXPECT_EQ(stored_choice(), c.stored);  // the resolution never writes the choice
    if (c.expected) {
      const auto before = script_.calls.size();
      EXPECT_EQ(org_id(), c.expected);
      EXPECT_EQ(script_.calls.size(), before);  // cached: no request
    }
  }
}

TEST_F(NorvuClientTest, ALocalProjectFindsItsIdsInTheChatsThenTheMemberships) {
  make(/*local=*/true, /*signed_in=*/false);
  EXPECT_TRUE(client_->is_available());
  script_.set(kMemberships, {ok("[]"), ok(R"([{"account_id":"org-local","user_id":"user-local"}])")});
  script_.set("GET /rest/v1/app_chat", {ok("[]")});
  EXPECT_EQ(org_id(), "org-local");
  for (auto& c : script_.calls) EXPECT_EQ(c.header("Authorization"), "Bearer anon-key") << c.path;
  EXPECT_EQ(script_.count(kAccounts), 0);  // no user id: no profile lookup
  EXPECT_EQ(script_.calls.back().query, "select=account_id%2Cuser_id&limit=1");

  make(/*local=*/true, /*signed_in=*/false);
  script_.set(kMemberships, {ok("[]")});
  script_.set("GET /rest/v1/app_chat", {ok(R"([{"org_uuid":"org-chat","user_id":"u"}])")});
  EXPECT_EQ(org_id(), "org-chat");
  EXPECT_EQ(script_.count(kMemberships), 1);

  make(/*local=*/true, /*signed_in=*/false);
  script_.set(kMemberships, {ok("[]")});
  script_.set("GET /rest/v1/app_chat", {Script::answer(500, "down")});
  EXPECT_EQ(org_id(), std::nullopt);
  EXPECT_TRUE(log_.has("Failed to resolve local Supabase IDs: HTTP 500 from http://127.0.0.1:54321/rest/v1/app_chat"));
}

TEST_F(NorvuClientTest, BadAnswersTakeTheFailurePaths) {
  struct Case {
    const char* name;
    Result<Response> memberships;
    Result<Response> accounts;
    const char* log_line;
  };
  const Case cases[] = {
      {"not JSON", ok("<html>oops</html>"), ok(kPersonal),
       "get_organizations failed: answer from https://project.supabase.example/rest/v1/accounts_memberships is not JSON"},
      {"an object where a list belongs", ok(R"({"rows":[]})"), ok(kPersonal),
       R"(Expected list from get_organizations but got: {"rows":[]})"},
      {"rows that are not objects", ok("[1,2]"), ok(kPersonal), "get_organizations failed: get_organizations: membership row without an accounts object: 1"},
      {"a row without its account", ok(R"([{"account_id":"x"}])"), ok(kPersonal), "membership row without an accounts object"},
      {"a server failure", Script::answer(503, "busy"), ok(kPersonal),
       "get_organizations failed: HTTP 503 from https://project.supabase.example/rest/v1/accounts_memberships"},
      {"a time-out", Script::fail("timed out"), ok(kPersonal), "get_organizations failed: timed out ("},
      {"a refused connection", Script::fail("Connection refused"), ok(kPersonal), "get_organizations failed: Connection refused ("},
      {"profile not JSON", ok("[]"), ok("nope"), "get_org_id failed, falling back: answer from"},
      {"profile rows that are not objects", ok("[]"), ok(R"(["x"])"), "get_org_id failed, falling back: get_profile: row is not an object"},
      {"profile an object", ok("[]"), ok(R"({"id":"x"})"), "Expected list from get_profile but got:"},
      {"profile 404", ok("[]"), Script::answer(404, "{}"), "get_org_id failed, falling back: HTTP 404"},
      {"profile time-out", ok("[]"), Script::fail("timed out"), "get_org_id failed, falling back: timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(false);
    script_.set(kMemberships, {c.memberships});
    script_.set(kAccounts, {c.accounts});
    auto id = org_id();
    EXPECT_TRUE(id == std::nullopt || id == "acc-personal");
    EXPECT_TRUE(log_.has(c.log_line)) << log_.text();
  }
}

TEST_F(NorvuClientTest, AnOrganisationIdThatIsNoTextIsNotTaken) {
  script_.set(kMemberships, {ok(R"([{"account_role":"owner","accounts":{"id":7,"name":"Seven"}}])")});
  script_.set(kAccounts, {ok("[]")});
  EXPECT_EQ(org_id(), std::nullopt);
}

TEST_F(NorvuClientTest, Switching) {
  script_.set(kMemberships, {ok(kTwoTeams)});
  script_.set(kAccounts, {ok(kPersonal)});
  auto personal = run([&] { return client_->switch_org("acc-personal"); });
  ASSERT_TRUE(personal.ok()) << personal.error().message;
  EXPECT_EQ(client_->cached_org_id(), "acc-personal");
  EXPECT_EQ(stored_choice(), "acc-personal");

  auto foreign = run([&] { return client_->switch_org("org-c"); });
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().kind, Failure::Kind::not_member);
  EXPECT_EQ(foreign.error().message, "User is not a member of org org-c");
  EXPECT_EQ(stored_choice(), "acc-personal");

  ASSERT_TRUE(run([&] { return client_->switch_org("org-b"); }).ok());
  EXPECT_EQ(stored_choice(), "org-b");
  EXPECT_EQ(script_.count(kAccounts), 2);  // a team membership needs no profile lookup

  script_.set(kAccounts, {Script::fail("timed out")});
  auto failed = run([&] { return client_->switch_org("org-c"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, Failure::Kind::transport);
}

TEST_F(NorvuClientTest, CreditsFallBackToTheWebApplicationUnwrapped) {
  script_.set(kMemberships, {ok(kTwoTeams)});
  script_.set(kAccounts, {ok(kPersonal)});
  script_.set("POST /rest/v1/rpc/get_credits_information", {ok(R"({"balance":5})")});
  auto wrapped = run([&] { return client_->get_credits(); });
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(json::serialize(wrapped.value()), R"({"credits":{"balance":5}})");
  EXPECT_EQ(script_.calls.back().body, R"({"p_org_uuid":"org-a","p_user_id":"user-42"})");

  script_.set("POST /rest/v1/rpc/get_credits_information", {Script::answer(500, "{}")});
  script_.set("GET /api/oauth/credits", {ok(R"({"credits":100,"plan":"pro"})")});
  auto fallback = run([&] { return client_->get_credits(); });
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(json::serialize(fallback.value()), R"({"credits":100,"plan":"pro"})");
  EXPECT_EQ(script_.calls.back().header("Authorization"), "Bearer oauth-access-0");
  EXPECT_TRUE(log_.has("Credits query failed, falling back to OAuth proxy: HTTP 500 from"));

  script_.set("GET /api/oauth/credits", {Script::answer(502, "{}")});
  EXPECT_FALSE(run([&] { return client_->get_credits(); }).ok());
}

TEST_F(NorvuClientTest, UploadSendsAMultipartFormAndKeepsARefusedAnswer) {
  std::string seen_type, seen_body;
  script_.on_call = [&](const Script::Call& c) {
    seen_type = c.header("Content-Type");
    seen_body = c.body;
  };
  script_.set("POST /api/v1/files/upload", {Script::answer(409, R"({"detail":{"file_id":"f-1"}})")});
  const std::string bytes("a\0b\r\n--x", 8);
  auto r = run([&] { return client_->docs_upload_file("org-a", "re\"port.pdf", bytes, "application/pdf", "chat"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 409);
  EXPECT_EQ(r.error().body, R"({"detail":{"file_id":"f-1"}})");
  EXPECT_EQ(script_.calls.back().header("Authorization"), "Bearer " + kJwt);
  auto boundary = multipart::boundary_of(seen_type);
  ASSERT_TRUE(boundary);
  auto parts = multipart::parse(seen_body, *boundary);
  ASSERT_TRUE(parts.ok()) << parts.error();
  ASSERT_EQ(parts->size(), 4u);
  std::map<std::string, std::string> fields;
  for (auto& p : parts.value()) fields[p.name] = std::string(p.data);
  EXPECT_EQ(fields["org_uuid"], "org-a");
  EXPECT_EQ(fields["language"], "en");
  EXPECT_EQ(fields["origin"], "chat");
  EXPECT_EQ(fields["file"], bytes);
  EXPECT_EQ(parts->back().filename, "re%22port.pdf");
  EXPECT_EQ(parts->back().content_type, "application/pdf");
}

TEST_F(NorvuClientTest, TeamVocabularyAndTheActiveTeamOrganisation) {
  script_.set("GET /rest/v1/app_phone_team_settings", {ok(R"([{"vocabulary":[{"term":"Norvu"}]}])"), ok("[]"),
                                                        ok(R"([{"vocabulary":"x"}])")});
  for (const char* expected : {R"([{"term":"Norvu"}])", "[]", "[]"}) {
    auto v = run([&] { return client_->get_phone_team_vocabulary("org-a"); });
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(json::serialize(v.value()), expected);
  }
  EXPECT_EQ(script_.calls.back().query, "select=vocabulary&team_id=eq.org-a&limit=1");

  script_.set(kMemberships,
              {ok(R"([{"account_id":"org-a","account_role":"owner","accounts":{"id":"org-a","name":"Alpha","theme":{"primary":"#111","x":1}}},)"
                  R"({"account_id":"org-b","account_role":"member","accounts":{"id":"org-b","name":"Beta","slug":"beta","theme":"dark"}}])")});
  script_.set(kAccounts, {ok(kPersonal)});
  store_choice("org-b");
  auto org = run([&] { return client_->get_organisation(); });
  ASSERT_TRUE(org.ok() && org.value());
  EXPECT_EQ(json::serialize(*org.value()),
            R"({"id":"org-b","name":"Beta","slug":"beta","picture_url":null,"primary_owner_user_id":null,"role":"member","theme":null})");
}

TEST_F(NorvuClientTest, ARequestThatStartedBeforeSignOutKeepsItsOwnSession) {
  script_.set(kMemberships, {ok(kTwoTeams)});
  script_.set(kAccounts, {ok(kPersonal)});
  script_.on_call = [&](const Script::Call& c) {
    if (c.path == "/rest/v1/accounts") run_void([&] { return auth_->clear_tokens(); });
  };
  auth_->set_on_signed_out([&] { client_->reset(); });
  EXPECT_EQ(org_id(), "org-a");               // the request finishes with what it found
  EXPECT_EQ(client_->cached_org_id(), std::nullopt);  // but the new session starts empty
}

TEST(Multipart, ReadsWhatItBuildsAndRefusesBrokenBodies) {
  const std::string bytes = std::string("\r\n--zy\r\n", 8) + std::string(1000, 'x');
  std::string body = multipart::build({{"origin", "docs", std::nullopt, {}}, {"file", bytes, "a.txt", ""}}, "zz");
  auto parts = multipart::parse(body, "zz");
  ASSERT_TRUE(parts.ok()) << parts.error();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ(parts.value()[1].data, bytes);
  EXPECT_EQ(parts.value()[1].content_type, "application/octet-stream");
  EXPECT_EQ(multipart::boundary_of(R"(multipart/form-data; charset=utf-8; boundary="a b")"), "a b");
  EXPECT_EQ(multipart::boundary_of("application/json; boundary=x"), std::nullopt);
  for (std::string broken : {std::string(""), body.substr(0, body.size() / 2),
                             std::string("--zz\r\nX: y\r\n\r\ndata\r\n--zz--"),
                             std::string("--zz\r\nContent-Disposition: form-data; name=a")}) {
    SCOPED_TRACE(broken);
    EXPECT_FALSE(multipart::parse(broken, "zz").ok());
  }
}

}  // namespace
