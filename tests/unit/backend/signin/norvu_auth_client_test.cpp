// The sign-in client's decisions with a fake wall clock, against the fakes of the maker's
// web application and the hosted project's auth, both served over TLS.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>

#include "signin_test_util.h"
#include "support/fake_service.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "zeph/auth/jwt.h"
#include "zeph/auth/norvu_auth_client.h"
#include "zeph/auth/pkce.h"

namespace {

using namespace signin_test;
using namespace zeph::auth;
using norvu::test::FakeService;

class AuthClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { norvu::test::trust_test_ca(); }

  void SetUp() override {
    ASSERT_FALSE(norvu::test::test_ca().ca_file.empty());
    tls_ = norvu::test::test_ca().tls();
    web_ = std::make_unique<FakeService>("norvu_web", std::map<std::string, std::string>{}, &tls_);
    sb_ = std::make_unique<FakeService>("supabase_auth",
                                        std::map<std::string, std::string>{{"anon_key", "anon-key"}},
                                        &tls_);
    ASSERT_TRUE(web_->ok()) << web_->logs();
    ASSERT_TRUE(sb_->ok()) << sb_->logs();
    make_client(web_->base_url() + "/");
  }

  void make_client(const std::string& oauth_url) {
    AuthConfig config{"norvu-phone-desktop", oauth_url, sb_->base_url() + "/", "anon-key", 18741};
    store_ = std::make_shared<MemoryTokenStore>();
    client_ = std::make_unique<NorvuAuthClient>(
        config, store_, std::make_shared<TokenProtector>(dir_ / "keys"), clock_.clock(),
        [this](zeph::http_client::Request r) {
          auto url = boost::urls::parse_uri(r.url);
          calls_.push_back(r.method + " " + (url ? std::string(url->path()) : r.url));
          if (short_timeouts_) r.timeout = std::chrono::milliseconds(300);
          call_limits_.push_back(calls_.back() + " " + std::to_string(r.timeout.count()) + "ms" +
                                 (r.follow_redirects ? " follow" : ""));
          return zeph::http_client::fetch(std::move(r));
        });
  }

  // Signs in with an OAuth token valid for `oauth_s` seconds and the given hosted JWT.
  void sign_in(long long oauth_s, const std::string& jwt, const std::string& sb_refresh = "sb-r0") {
    NorvuAuthClient::Tokens t{"oauth-access-0", "oauth-refresh-0", jwt, sb_refresh,
                              "user-42",        "agent",           "agent@example.test", oauth_s + 60};
    run_void([&] { return client_->apply_tokens(t); });
    calls_.clear();
  }

  // Whatever a test does, no token or verifier reaches a log line.
  void TearDown() override {
    const std::string text = log_.text();
    for (const std::string& secret : {std::string("oauth-access-"), std::string("oauth-refresh-"),
                                      std::string("sb-refresh-"), std::string("sb-r0"), std::string("eyJ"),
                                      std::string("the-code"), std::string("secret-code"),
                                      client_->code_verifier_for_test()}) {
      if (secret.empty()) continue;
      SCOPED_TRACE("secret: " + secret);
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }

  RefreshResult refresh_all(bool force = false) {
    return run([&] { return client_->refresh_all_tokens(force); });
  }
  std::optional<std::string> ensure_jwt() {
    return run([&] { return client_->ensure_supabase_token(); });
  }

  norvu::test::TempDir dir_;
  FakeService::Tls tls_;
  std::unique_ptr<FakeService> web_, sb_;
  FakeClock clock_;
  std::shared_ptr<MemoryTokenStore> store_;
  std::unique_ptr<NorvuAuthClient> client_;
  std::vector<std::string> calls_;
  std::vector<std::string> call_limits_;  // each call with its time-out and redirect rule
  bool short_timeouts_ = false;           // every call gives up after 300 ms
  LogCapture log_;
};

TEST_F(AuthClientTest, RefreshAllWhenSignedOutOrNothingNearExpiryMakesNoCall) {
  auto r = refresh_all();
  EXPECT_FALSE(r.oauth);
  EXPECT_FALSE(r.supabase);
  EXPECT_TRUE(calls_.empty());

  sign_in(3600, jwt_with(clock_.t + 3600, "aal1"));
  r = refresh_all();
  EXPECT_TRUE(r.oauth && r.supabase);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(AuthClientTest, AnOAuthRefreshThatBringsAHostedJwtSkipsTheDirectRefresh) {
  sign_in(500, jwt_with(clock_.t + 500, "aal1"));
  configure_fake(web_->base_url(), R"({"refresh_sb_exp": 1800007200})");
  auto r = refresh_all();
  EXPECT_TRUE(r.oauth && r.supabase);
  EXPECT_EQ(calls_, (std::vector<std::string>{"POST /api/oauth/refresh-zeph"}));
  EXPECT_TRUE(log_.has("OAuth refresh returned fresh Supabase tokens, skipping direct Supabase refresh"));
  EXPECT_EQ(client_->supabase_expires_at(), 1800007200.0);
  EXPECT_EQ(client_->expires_at(), clock_.t + 3600 - 60);
  EXPECT_EQ(client_->access_token_for_test(), "oauth-access-1");
}

TEST_F(AuthClientTest, AnAal1JwtFromAnOAuthRefreshKeepsTheHeldAal2Session) {
  const std::string aal2 = jwt_with(clock_.t + 3600, "aal2");
  sign_in(3600, aal2);
  configure_fake(web_->base_url(), R"({"refresh_sb_aal": "aal1"})");
  configure_fake(sb_->base_url(), R"({"aal": "aal2", "exp": 1800009000})");
  auto r = refresh_all(/*force=*/true);
  EXPECT_TRUE(r.oauth && r.supabase);
  EXPECT_TRUE(log_.has("OAuth refresh returned aal1 Supabase token, keeping existing aal2 session"));
  // The held session was kept, so the hosted token was refreshed directly (still aal2).
  EXPECT_EQ(calls_, (std::vector<std::string>{"POST /api/oauth/refresh-zeph", "POST /auth/v1/token"}));
  EXPECT_EQ(jwt_text_claim(client_->supabase_token(), "aal"), "aal2");
  EXPECT_FALSE(client_->needs_mfa());
}

TEST_F(AuthClientTest, TheFallbackOfEnsureSupabaseTokenAcceptsAnAal1Jwt) {
  sign_in(3600, jwt_with(clock_.t + 100, "aal2"));
  configure_fake(sb_->base_url(), R"({"refresh_status": 400})");
  configure_fake(web_->base_url(), R"({"refresh_sb_aal": "aal1", "refresh_sb_exp": 1800003600})");
  auto jwt = ensure_jwt();
  ASSERT_TRUE(jwt);
  EXPECT_EQ(jwt_text_claim(*jwt, "aal"), "aal1");
  EXPECT_TRUE(client_->needs_mfa());
  EXPECT_EQ(calls_, (std::vector<std::string>{"POST /auth/v1/token", "POST /api/oauth/refresh-zeph"}));
  EXPECT_TRUE(log_.has("Supabase JWT near expiry (100s left), refreshing proactively"));
  EXPECT_TRUE(log_.has("Supabase token refresh failed: HTTP 400 from"));
  EXPECT_TRUE(log_.has("Supabase refresh failed, attempting OAuth refresh for new Supabase tokens"));
  // The downgrade is allowed only inside that fallback.
  configure_fake(web_->base_url(), R"({"refresh_sb_aal": "aal1", "refresh_sb_exp": 1800007200})");
  run_void([&] { return client_->apply_tokens({"a", "r", jwt_with(clock_.t + 3600, "aal2"), "s", "u", "n", "e", 3600}); });
  refresh_all(true);
  EXPECT_EQ(jwt_text_claim(client_->supabase_token(), "aal"), "aal2");
}

TEST_F(AuthClientTest, ValidOrUnreadableJwtsAreReturnedWithoutACall) {
  const std::string valid = jwt_with(clock_.t + 301, "aal1");
  sign_in(3600, valid);
  EXPECT_EQ(ensure_jwt(), valid);
  const std::string no_exp = make_jwt(R"({"aal":"aal1"})");
  sign_in(3600, no_exp);
  EXPECT_EQ(ensure_jwt(), no_exp);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(AuthClientTest, WithinTheCoolDownNothingIsCalled) {
  configure_fake(sb_->base_url(), R"({"refresh_status": 400})");
  configure_fake(web_->base_url(), R"({"refresh_status": 401})");

  // Expired JWT: every way fails, the cool-down starts, then nothing is tried for 10 s.
  sign_in(3600, jwt_with(clock_.t - 10, "aal1"));
  EXPECT_EQ(ensure_jwt(), std::nullopt);
  EXPECT_TRUE(log_.has("OAuth refresh fallback failed: HTTP 401 from"));
  EXPECT_TRUE(log_.has("All token refresh attempts failed, cooling down for 10s. Re-login required."));
  EXPECT_EQ(client_->supabase_refresh_failed_until(), clock_.t + 10);
  EXPECT_FALSE(calls_.empty());
  calls_.clear();
  clock_.t += 9;
  EXPECT_EQ(ensure_jwt(), std::nullopt);
  EXPECT_TRUE(calls_.empty());

  // A JWT not yet expired is returned within the cool-down.
  const std::string soon = jwt_with(clock_.t + 120, "aal1");
  run_void([&] { return client_->apply_tokens({"a", "r", soon, "s", "u", "n", "e", 3600}); });
  // apply_tokens clears the cool-down; fail once more to start it again.
  EXPECT_EQ(ensure_jwt(), std::nullopt);
  calls_.clear();
  clock_.t += 5;
  EXPECT_EQ(ensure_jwt(), soon);
  EXPECT_TRUE(calls_.empty());
  clock_.t += 6;  // the cool-down is over: the next call tries again
  ensure_jwt();
  EXPECT_FALSE(calls_.empty());
}

TEST_F(AuthClientTest, TimedOutCallsTakeTheFailurePathsAndWriteNothing) {
  const std::string jwt = jwt_with(clock_.t - 10, "aal1");
  sign_in(3600, jwt);
  const auto rows = store_->rows;
  const int saves = store_->saves;
  short_timeouts_ = true;
  configure_fake(sb_->base_url(), R"({"delay": 1})");
  configure_fake(web_->base_url(), R"({"delay": 1})");
  EXPECT_EQ(ensure_jwt(), std::nullopt);
  EXPECT_TRUE(log_.has("Supabase token refresh failed: read: timed out")) << log_.text();
  EXPECT_TRUE(log_.has("OAuth refresh fallback failed: read: timed out"));
  EXPECT_TRUE(log_.has("All token refresh attempts failed, cooling down for 10s. Re-login required."));
  EXPECT_EQ(client_->access_token_for_test(), "oauth-access-0");
  EXPECT_EQ(client_->supabase_token(), jwt);
  EXPECT_EQ(store_->saves, saves);
  EXPECT_EQ(store_->rows, rows);

  auto r = refresh_all(true);
  EXPECT_FALSE(r.oauth);
  EXPECT_FALSE(r.supabase);
  EXPECT_TRUE(log_.has("OAuth refresh attempt 3/3 failed: read: timed out"));
  EXPECT_EQ(store_->saves, saves);
  auto factors = run([&] { return client_->get_mfa_factors(); });
  EXPECT_FALSE(factors.ok());  // a transport failure goes to the caller
}

TEST_F(AuthClientTest, ANewerRefreshTokenInTheStoreIsTriedLast) {
  sign_in(3600, jwt_with(clock_.t - 10, "aal1"), "sb-old");
  configure_fake(sb_->base_url(), R"({"refresh_token": "sb-newer"})");
  configure_fake(web_->base_url(), R"({"refresh_status": 500})");
  // Another writer stored a newer hosted refresh token (in plain text, as before).
  store_->rows["norvu_supabase_refresh_token"] = "sb-newer";
  auto jwt = ensure_jwt();
  ASSERT_TRUE(jwt);
  EXPECT_EQ(client_->supabase_refresh_token(), "sb-refresh-next-1");
  EXPECT_TRUE(log_.has("Loaded newer refresh token from DB, retrying"));
  EXPECT_EQ(client_->supabase_refresh_failed_until(), 0);
}

TEST_F(AuthClientTest, ConcurrentCallersRefreshOnlyOnce) {
  sign_in(3600, jwt_with(clock_.t + 60, "aal1"));
  configure_fake(sb_->base_url(), R"({"exp": 1800007200, "delay": 0.2})");
  boost::asio::io_context io;
  std::vector<std::optional<std::string>> got;
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(io, client_->ensure_supabase_token(),
                          [&](std::exception_ptr, std::optional<std::string> v) { got.push_back(v); });
  }
  io.run_for(std::chrono::seconds(20));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(calls_, (std::vector<std::string>{"POST /auth/v1/token"}));
  for (auto& g : got) EXPECT_EQ(g, client_->supabase_token());
}

TEST_F(AuthClientTest, RefreshAllRetriesWithDoublingWaits) {
  sign_in(3600, jwt_with(clock_.t + 3600, "aal1"));
  configure_fake(web_->base_url(), R"({"refresh_body": "not json"})");
  auto r = refresh_all(true);
  EXPECT_FALSE(r.oauth);
  EXPECT_TRUE(r.supabase);
  EXPECT_EQ(clock_.sleeps, (std::vector<double>{2, 4}));
  EXPECT_TRUE(log_.has("OAuth refresh attempt 1/3 failed: answer from"));
  EXPECT_TRUE(log_.has("OAuth refresh attempt 3/3 failed"));
  EXPECT_TRUE(log_.has("Token refresh retry in 2s (attempt 2/3)"));
  EXPECT_TRUE(log_.has("Token refresh retry in 4s (attempt 3/3)"));
  EXPECT_EQ(client_->access_token_for_test(), "oauth-access-0");  // nothing written half
}

TEST_F(AuthClientTest, BadRefreshAnswersLeaveTheTokensAsTheyWere) {
  const std::string jwt = jwt_with(clock_.t + 3600, "aal1");
  struct Case {
    const char* name;
    std::string config;
  } cases[] = {
      {"not JSON", R"({"refresh_body": "<html>"})"},
      {"no access_token", R"({"refresh_body": "{\"expires_in\": 5}"})"},
      {"expires_in not a number", R"({"refresh_body": "{\"access_token\": \"x\", \"expires_in\": \"soon\"}"})"},
      {"server error", R"({"refresh_status": 503})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in(3600, jwt);
    configure_fake(web_->base_url(), c.config);
    auto token = run([&] {
      clock_.t += 4000;  // the OAuth token has expired
      return client_->ensure_token();
    });
    clock_.t -= 4000;
    EXPECT_FALSE(token.ok());
    EXPECT_EQ(client_->access_token_for_test(), "oauth-access-0");
    EXPECT_EQ(client_->supabase_token(), jwt);
    configure_fake(web_->base_url(), R"({"refresh_status": 200, "refresh_body": null})");
  }
  // A refused connection takes the same path.
  make_client("https://127.0.0.1:" + std::to_string(norvu::test::free_port()));
  sign_in(3600, jwt);
  clock_.t += 4000;
  auto token = run([&] { return client_->ensure_token(); });
  EXPECT_FALSE(token.ok());
  EXPECT_NE(token.error().find("connect"), std::string::npos) << token.error();
}

TEST_F(AuthClientTest, BadCodeExchangeAnswersFailAndWriteNothing) {
  const std::string jwt = jwt_with(clock_.t + 3600, "aal1");
  struct Case {
    const char* name;
    std::string config;
    std::string error;
  } cases[] = {
      {"not JSON", R"({"token_body": "<html>"})", "is not a JSON object"},
      {"not an object", R"({"token_body": "[1]"})", "is not a JSON object"},
      {"no access token", R"({"token_body": "{\"user_id\": \"u\", \"expires_in\": 5}"})",
       "token answer holds no access token"},
      {"expires_in not a number",
       R"({"token_body": "{\"access_token\": \"x\", \"expires_in\": \"soon\"}"})",
       "invalid expires_in"},
      {"refused code", R"({"token_status": 400})", "HTTP 400"},
      {"server error", R"({"token_status": 502, "token_body": "{\"access_token\": \"x\"}"})", "HTTP 502"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in(3600, jwt);
    const auto rows = store_->rows;
    const int saves = store_->saves;
    configure_fake(web_->base_url(), c.config);
    auto state = boost::urls::parse_uri(client_->get_authorize_url())->params().find("state");
    auto r = run([&] { return client_->exchange_code("the-code", std::string((*state).value)); });
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_EQ(client_->access_token_for_test(), "oauth-access-0");
    EXPECT_EQ(client_->supabase_token(), jwt);
    EXPECT_EQ(client_->user_id(), "user-42");
    EXPECT_EQ(store_->saves, saves);
    EXPECT_EQ(store_->rows, rows);
    configure_fake(web_->base_url(), R"({"token_status": 200, "token_body": null})");
  }
}

TEST_F(AuthClientTest, ExpiredOAuthTokenIsRefreshedByEnsureToken) {
  sign_in(100, jwt_with(clock_.t + 3600, "aal1"));
  auto t = run([&] { return client_->ensure_token(); });
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value(), "oauth-access-0");
  EXPECT_TRUE(calls_.empty());
  clock_.t += 101;
  t = run([&] { return client_->ensure_token(); });
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t.value(), "oauth-access-1");
}

TEST_F(AuthClientTest, WakeGapsOf45SecondsOrMoreStartTheRecovery) {
  sign_in(3600, jwt_with(clock_.t + 3600, "aal1"));
  run_void([&] { return client_->wake_turn(44.9); });
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(clock_.sleeps.empty());

  run_void([&] { return client_->wake_turn(45); });
  EXPECT_TRUE(log_.has("Wake detected (45s gap), starting recovery"));
  EXPECT_TRUE(log_.has("Wake recovery succeeded on attempt 1"));
  EXPECT_EQ(clock_.sleeps, (std::vector<double>{3}));
  ASSERT_GE(calls_.size(), 2u);
  EXPECT_EQ(calls_[0], "HEAD /");
  EXPECT_EQ(calls_[1], "POST /api/oauth/refresh-zeph");
}

TEST_F(AuthClientTest, WakeRecoveryWaitsForTheNetworkAndGivesUpAfterFourAttempts) {
  web_.reset();  // the web application does not answer at all
  make_client("https://127.0.0.1:" + std::to_string(norvu::test::free_port()));
  sign_in(3600, jwt_with(clock_.t + 3600, "aal1"));
  run_void([&] { return client_->wake_turn(120); });
  EXPECT_EQ(clock_.sleeps, (std::vector<double>{3, 6, 12, 24}));
  EXPECT_TRUE(log_.has("Network not ready (attempt 1/4), retrying in 6s"));
  EXPECT_TRUE(log_.has("Network not ready (attempt 4/4), retrying in 48s"));
  EXPECT_TRUE(log_.has("Wake recovery failed after all retries"));
}

TEST_F(AuthClientTest, ATokenLoopTurnAfterMoreThan600SecondsForcesTheRefresh) {
  sign_in(3600, jwt_with(clock_.t + 3600, "aal1"));
  run_void([&] { return client_->token_refresh_turn(600); });
  EXPECT_TRUE(calls_.empty());
  run_void([&] { return client_->token_refresh_turn(601); });
  EXPECT_TRUE(log_.has("Clock jump detected (601s elapsed), forcing token refresh"));
  EXPECT_EQ(calls_.front(), "POST /api/oauth/refresh-zeph");

  configure_fake(web_->base_url(), R"({"refresh_status": 500})");
  configure_fake(sb_->base_url(), R"({"refresh_status": 500})");
  run_void([&] { return client_->token_refresh_turn(700); });
  EXPECT_TRUE(log_.has("Token refresh partial: {'oauth': False, 'supabase': False}"));

  // Signed out: the turn does nothing.
  run_void([&] { return client_->clear_tokens(); });
  calls_.clear();
  run_void([&] { return client_->token_refresh_turn(1000); });
  EXPECT_TRUE(calls_.empty());
}

TEST_F(AuthClientTest, AuthorizeAddressAndCodeExchange) {
  auto url = client_->get_authorize_url();
  auto parsed = boost::urls::parse_uri(url);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->path(), "/oauth-zeph");
  std::vector<std::string> keys;
  std::map<std::string, std::string> q;
  for (auto p : parsed->params()) {
    keys.push_back(p.key);
    q[p.key] = p.value;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "response_type", "redirect_uri", "scope",
                                            "state", "code_challenge", "code_challenge_method"}));
  EXPECT_NE(url.find("scope=profile+credits+organizations+offline_access"), std::string::npos);
  EXPECT_NE(url.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A18741%2Fapi%2Fnorvu%2Fcallback"),
            std::string::npos);
  EXPECT_EQ(q["state"].size(), 43u);
  EXPECT_EQ(q["code_challenge"], code_challenge_s256(client_->code_verifier_for_test()));
  EXPECT_EQ(q["code_challenge_method"], "S256");

  // A state other than that of the last address fails without a call.
  for (const char* state : {"", "other-state"}) {
    SCOPED_TRACE(state);
    auto r = run([&] { return client_->exchange_code("the-code", state); });
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "OAuth state mismatch");
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(client_->is_authenticated());

  auto r = run([&] { return client_->exchange_code("the-code", q["state"]); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(client_->is_authenticated());
  EXPECT_EQ(client_->user_id(), "user-42");
  EXPECT_EQ(client_->email(), "agent@example.test");
  EXPECT_EQ(client_->supabase_expires_at(), 4102444800.0);
  auto sent = recorded(web_->base_url()).back().as_object();
  auto body = boost::json::parse(sent.at("body").as_string()).as_object();
  EXPECT_EQ(body.at("grant_type"), "authorization_code");
  EXPECT_EQ(body.at("code"), "the-code");
  EXPECT_EQ(body.at("code_verifier").as_string(), client_->code_verifier_for_test());
  EXPECT_EQ(body.at("redirect_uri").as_string(), client_->redirect_uri());
  EXPECT_TRUE(log_.has("Norvu auth tokens saved to DB"));

  // The state took its one callback: the same one again fails without a call.
  const auto calls_before = recorded(web_->base_url()).size();
  auto again = run([&] { return client_->exchange_code("the-code", q["state"]); });
  EXPECT_EQ(again.error(), "OAuth state mismatch");
  EXPECT_FALSE(client_->state_matches(q["state"]));
  EXPECT_EQ(recorded(web_->base_url()).size(), calls_before);

  // So does the state of an exchange that failed.
  configure_fake(web_->base_url(), R"({"token_status": 400})");
  auto state = boost::urls::parse_uri(client_->get_authorize_url())->params().find("state");
  const std::string failed_state((*state).value);
  EXPECT_FALSE(run([&] { return client_->exchange_code("the-code", failed_state); }).ok());
  EXPECT_EQ(run([&] { return client_->exchange_code("the-code", failed_state); }).error(),
            "OAuth state mismatch");
  // A state that does not match leaves the right one in place.
  auto next = boost::urls::parse_uri(client_->get_authorize_url())->params().find("state");
  EXPECT_FALSE(client_->consume_state("forged"));
  EXPECT_TRUE(client_->consume_state((*next).value));
  EXPECT_FALSE(client_->consume_state((*next).value));
}

TEST_F(AuthClientTest, RowsAreStoredProtectedAndOlderPlainRowsAreRead) {
  sign_in(3600, jwt_with(clock_.t + 3600, "aal1"), "sb-refresh-secret");
  ASSERT_EQ(store_->rows.size(), 9u);
  for (const char* key : {"norvu_access_token", "norvu_refresh_token", "norvu_supabase_access_token",
                          "norvu_supabase_refresh_token"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(store_->rows[key].rfind(kProtectedMarker, 0), 0u);
  }
  EXPECT_EQ(store_->rows["norvu_user_id"], "user-42");
  EXPECT_EQ(store_->rows["norvu_token_expires_at"], std::to_string(static_cast<long long>(clock_.t + 3600)) + ".0");

  // Rows written in plain text by an earlier version.
  store_->rows = {{"norvu_access_token", "plain-access"},
                  {"norvu_refresh_token", "plain-refresh"},
                  {"norvu_token_expires_at", "1800003600.5"},
                  {"norvu_user_id", "u1"},
                  {"norvu_supabase_access_token", jwt_with(clock_.t + 3600, "aal1")},
                  {"norvu_supabase_expires_at", "garbage"},
                  {"active_org_id", "org-1"}};
  auto loaded = run([&] { return client_->load_tokens_from_db(); });
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(client_->is_authenticated());
  EXPECT_EQ(client_->expires_at(), 1800003600.5);
  EXPECT_EQ(client_->supabase_expires_at(), 0);
  EXPECT_EQ(client_->username(), "");
  EXPECT_TRUE(log_.has("Norvu auth tokens loaded from DB"));
  run_void([&] { return client_->save_tokens_to_db(); });
  EXPECT_EQ(store_->rows["norvu_access_token"].rfind(kProtectedMarker, 0), 0u);
  EXPECT_EQ(store_->rows["norvu_supabase_expires_at"], "0.0");

  // Sign-out deletes the nine rows and keeps the chosen organisation.
  bool reset = false;
  client_->set_on_signed_out([&] { reset = true; });
  run_void([&] { return client_->clear_tokens(); });
  EXPECT_TRUE(reset);
  EXPECT_EQ(store_->rows, (std::map<std::string, std::string>{{"active_org_id", "org-1"}}));
  EXPECT_FALSE(client_->is_authenticated());
  EXPECT_TRUE(log_.has("All Norvu tokens cleared from DB"));

  // Store failures are logged and swallowed.
  store_->fail = true;
  sign_in(3600, "x");
  EXPECT_TRUE(log_.has("Failed to save Norvu tokens to DB: store unavailable"));
  EXPECT_TRUE(client_->is_authenticated());
  EXPECT_FALSE(run([&] { return client_->load_tokens_from_db(); }).ok());
  run_void([&] { return client_->clear_supabase_tokens(); });
  EXPECT_TRUE(log_.has("Failed to clear Supabase tokens from DB: store unavailable"));
}

TEST_F(AuthClientTest, MultiFactorStep) {
  sign_in(3600, jwt_with(clock_.t + 3600, "aal1"));
  EXPECT_TRUE(client_->needs_mfa());
  configure_fake(sb_->base_url(), R"({"factors": [
      {"id": "f1", "factor_type": "totp", "status": "verified", "friendly_name": "Phone"},
      {"id": "f2", "factor_type": "totp", "status": "unverified"},
      {"id": "f3", "factor_type": "phone", "status": "verified"}]})");
  auto factors = run([&] { return client_->get_mfa_factors(); });
  ASSERT_TRUE(factors.ok()) << factors.error();
  ASSERT_EQ(factors->size(), 1u);
  EXPECT_EQ(factors->at(0).at("id"), "f1");

  auto wrong = run([&] { return client_->verify_mfa("f1", "000000"); });
  ASSERT_TRUE(wrong.ok());
  EXPECT_FALSE(wrong.value());
  EXPECT_TRUE(log_.has("MFA verify failed: {\"msg\": \"Invalid TOTP code entered\"}"));
  EXPECT_TRUE(client_->needs_mfa());

  auto right = run([&] { return client_->verify_mfa("f1", "123456"); });
  ASSERT_TRUE(right.ok());
  EXPECT_TRUE(right.value());
  EXPECT_FALSE(client_->needs_mfa());
  EXPECT_EQ(client_->supabase_refresh_token(), "sb-refresh-aal2");
  EXPECT_TRUE(log_.has("MFA verification succeeded — session elevated to aal2"));

  configure_fake(sb_->base_url(), R"({"challenge_status": 429})");
  auto refused = run([&] { return client_->verify_mfa("f1", "123456"); });
  EXPECT_FALSE(refused.value());
  EXPECT_TRUE(log_.has("MFA challenge failed: {\"msg\": \"challenge refused\"}"));
  // A factor id cannot reach another path of the hosted project.
  clear_recorded(sb_->base_url());
  run([&] { return client_->verify_mfa("../../user", "1"); });
  // (the fake records the decoded path: one segment, not a climb to "/auth/v1/user")
  EXPECT_EQ(recorded(sb_->base_url()).at(0).at("path"), "/auth/v1/factors/../../user/challenge");

  configure_fake(sb_->base_url(), R"({"user_status": 401})");
  factors = run([&] { return client_->get_mfa_factors(); });
  ASSERT_TRUE(factors.ok());
  EXPECT_TRUE(factors->empty());
}

TEST_F(AuthClientTest, EachCallHasItsTimeOutAndRedirectRule) {
  auto url = client_->get_authorize_url();
  auto state = boost::urls::parse_uri(url)->params().find("state");
  ASSERT_TRUE(run([&] { return client_->exchange_code("the-code", (*state).value); }).ok());
  configure_fake(web_->base_url(), R"({"refresh_sb_exp": 4102444801})");
  refresh_all(true);  // the OAuth refresh brings a new hosted JWT: no direct refresh
  configure_fake(web_->base_url(), R"({"refresh_supabase": false})");
  refresh_all(true);  // now the direct refresh of the hosted JWT runs too
  run([&] { return client_->get_mfa_factors(); });
  run([&] { return client_->verify_mfa("f1", "123456"); });
  clock_.t += 1;
  run_void([&] { return client_->wake_turn(45); });
  std::vector<std::string> expected = {
      "POST /api/oauth/token 15000ms follow",       "POST /api/oauth/refresh-zeph 15000ms follow",
      "POST /api/oauth/refresh-zeph 15000ms follow", "POST /auth/v1/token 15000ms follow",
      "GET /auth/v1/user 10000ms",                  "POST /auth/v1/factors/f1/challenge 10000ms",
      "POST /auth/v1/factors/f1/verify 10000ms",    "HEAD / 5000ms"};
  ASSERT_GE(call_limits_.size(), expected.size());
  call_limits_.resize(expected.size());
  EXPECT_EQ(call_limits_, expected);
}

TEST_F(AuthClientTest, NoTokenReachesTheLog) {
  auto url = client_->get_authorize_url();
  auto state = boost::urls::parse_uri(url)->params().find("state");
  run([&] { return client_->exchange_code("secret-code", (*state).value); });
  configure_fake(web_->base_url(), R"({"refresh_status": 500})");
  refresh_all(true);
  ensure_jwt();
  const std::string text = log_.text();
  for (const std::string& secret :
       {std::string("oauth-access-"), std::string("oauth-refresh-"), std::string("sb-refresh-"),
        std::string("secret-code"), client_->code_verifier_for_test(), client_->supabase_token()}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(text.find(secret), std::string::npos);
  }
}

}  // namespace

namespace {

// The loops themselves: wall-clock gaps between their waits decide what a turn does.
TEST(AuthLoops, TheWakeLoopMeasuresTheWallClockGapBetweenItsWaits) {
  struct StopLoop : std::exception {};
  double t = 1'800'000'000.0;
  std::vector<double> sleeps;
  // The third wait of the loop "sleeps" 50 s instead of 15 (the computer slept).
  AuthClock clock{[&] { return t; }, [&](double s) -> boost::asio::awaitable<void> {
                    sleeps.push_back(s);
                    if (sleeps.size() > 8) throw StopLoop();
                    t += sleeps.size() == 3 ? 50 : s;
                    co_return;
                  }};
  norvu::test::TempDir dir;
  int probes = 0;
  NorvuAuthClient client(AuthConfig{"id", "https://web.invalid", "", "", 18741},
                         std::make_shared<MemoryTokenStore>(), std::make_shared<TokenProtector>(dir / "k"), clock,
                         [&](zeph::http_client::Request r)
                             -> boost::asio::awaitable<zeph::http_client::Result<zeph::http_client::Response>> {
                           if (r.method == "HEAD") ++probes;
                           co_return zeph::http_client::Result<zeph::http_client::Response>::failure("offline");
                         });
  run_void([&] { return client.apply_tokens({"a", "r", "", "", "u", "n", "e", 3600}); });
  LogCapture log;
  EXPECT_THROW(run_void([&] { return client.wake_detection_loop(); }), StopLoop);
  // Waits of 15 s, the long one, the recovery's 3, 6, 12 and 24 s, then 15 s: the recovery's
  // own 45 s count in that turn's gap, so a new recovery starts.
  EXPECT_EQ(sleeps, (std::vector<double>{15, 15, 15, 3, 6, 12, 24, 15, 3}));
  EXPECT_EQ(probes, 4);
  EXPECT_TRUE(log.has("Wake detected (50s gap), starting recovery"));
  EXPECT_TRUE(log.has("Wake recovery failed after all retries"));
}

}  // namespace
