// The sign-in routes through the real backend process, against the fakes of the maker's web
// application and the hosted project's auth, both over TLS with a test authority that the
// backend trusts through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include "integration/backend/frame/backend_process.h"
#include "support/fake_service.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "unit/backend/signin/signin_test_util.h"

namespace {

using namespace norvu::test;
using signin_test::configure_fake;
using signin_test::count_requests;
namespace json = boost::json;

json::object parse_object(const std::string& body) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << body;
    return {};
  }
  return v.as_object();
}

std::string query_value(const std::string& url, const std::string& key) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  auto it = u->params().find(key);
  return it == u->params().end() ? std::string() : std::string((*it).value);
}

class SigninRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { trust_test_ca(); }

  void SetUp() override {
    ASSERT_FALSE(test_ca().ca_file.empty());
    tls_ = test_ca().tls();
    web_ = std::make_unique<FakeService>("norvu_web", std::map<std::string, std::string>{}, &tls_);
    // The hosted project: its auth and its REST (the personal account of supabase-config).
    sb_ = std::make_unique<FakeService>("supabase_rest",
                                        std::map<std::string, std::string>{{"anon_key", "anon-key"}}, &tls_);
    ASSERT_TRUE(web_->ok()) << web_->logs();
    ASSERT_TRUE(sb_->ok()) << sb_->logs();
  }

  BackendProcess::Options options(const std::string& client_id = "norvu-phone-desktop") {
    BackendProcess::Options o;
    o.env = {{"NORVU_CLIENT_ID", client_id},
             {"NORVU_OAUTH_URL", web_->base_url() + "/"},
             {"NORVU_SUPABASE_URL", sb_->base_url()},
             {"NORVU_SUPABASE_ANON_KEY", "anon-key"},
             {"NORVU_BACKEND_URL", "https://api.example.test/api/v1/"},
             {"NORVU_PHONE_DEV_MODE", "true"},
             {"SSL_CERT_FILE", test_ca().ca_file},
             {"XDG_CONFIG_HOME", (config_home_.path()).string()}};
    return o;
  }

  void start(const std::string& client_id = "norvu-phone-desktop") {
    backend_ = std::make_unique<BackendProcess>(options(client_id));
    ASSERT_TRUE(backend_->proc().running()) << backend_->err();
  }

  void TearDown() override { expect_no_secret_logged(); }

  std::string authorize_url() {
    auto res = http_get(backend_->port(), "/api/norvu/authorize", {{"accept", "application/json"}});
    EXPECT_EQ(res.status, 200) << res.body;
    std::string url(parse_object(res.body)["url"].as_string());
    secrets_.push_back(query_value(url, "state"));
    secrets_.push_back(query_value(url, "code_challenge"));
    return url;
  }

  // No token, code, state or verifier in the backend's log or its access log.
  void expect_no_secret_logged() {
    if (!backend_) return;
    const std::string logs = backend_->out() + backend_->err();
    for (const std::string& secret : secrets_) {
      if (secret.empty()) continue;
      SCOPED_TRACE("secret: " + secret);
      EXPECT_EQ(logs.find(secret), std::string::npos) << logs;
    }
  }

  // Signs in through the code branch of the callback.
  void sign_in() {
    auto state = query_value(authorize_url(), "state");
    auto res = http_get(backend_->port(), "/api/norvu/callback?code=the-code&state=" + state + "&format=json");
    ASSERT_EQ(res.status, 200);
    ASSERT_EQ(res.body, R"({"success":true})");
  }

  json::object status() {
    auto res = backend_->get("/api/norvu/status");
    EXPECT_EQ(res.status, 200) << res.body;
    return parse_object(res.body);
  }

  std::filesystem::path db_file() const { return backend_->data_dir() / "zeph.db"; }

  TempDir config_home_{"norvu-signin-config"};
  FakeService::Tls tls_;
  std::unique_ptr<FakeService> web_, sb_;
  std::unique_ptr<BackendProcess> backend_;
  // Texts that must never reach a log (tokens the fakes hand out, codes, states).
  std::vector<std::string> secrets_{"oauth-access-", "oauth-refresh-", "sb-refresh-", "handed-access",
                                    "handed-sb-refresh", "plain-old-", "the-code", "secret-code", "eyJ"};
};

TEST_F(SigninRoutes, StatusWhenSignedOut) {
  start();
  auto s = status();
  EXPECT_EQ(json::serialize(s),
            R"({"configured":true,"authenticated":false,"has_supabase_token":false,"user_id":null,)"
            R"("username":null,"email":null,"tuvren_chat_url":null,"norvu_web_url":")" +
                web_->base_url() + R"("})");
  EXPECT_EQ(backend_->get("/api/norvu/supabase-config").body, R"({"detail":"Not authenticated"})");
  auto forced = backend_->request("POST", "/api/norvu/force-refresh");
  EXPECT_EQ(forced.body, R"({"oauth":false,"supabase":false})");
  EXPECT_EQ(backend_->get("/api/norvu/mfa-status").body, R"({"needs_mfa":false,"factors":[]})");
  EXPECT_EQ(backend_->get("/api/norvu/status", /*with_token=*/false).status, 401);
}

TEST_F(SigninRoutes, AuthorizeAnswersJsonOrRedirects) {
  start();
  auto url = authorize_url();
  EXPECT_EQ(url.rfind(web_->base_url() + "/oauth-zeph?client_id=norvu-phone-desktop&response_type=code&"
                                         "redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                          std::to_string(backend_->port()) + "%2Fapi%2Fnorvu%2Fcallback&scope=profile+credits+"
                                                             "organizations+offline_access&state=",
                      0),
            0u)
      << url;
  auto res = http_get(backend_->port(), "/api/norvu/authorize");
  EXPECT_EQ(res.status, 307);
  auto location = res.header("location").value_or("");
  EXPECT_EQ(location.substr(0, location.find("&state=")), url.substr(0, url.find("&state=")));
  EXPECT_NE(query_value(location, "state"), query_value(url, "state"));  // a new sign-in each time
}

TEST_F(SigninRoutes, AnotherSiteCannotStartOrResetASignIn) {
  start();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"cross-site without Origin (a link or a form)", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"cross-site from another origin",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://evil.example"}},
       403},
      {"cross-site in another letter case", {{"Sec-Fetch-Site", "Cross-Site"}}, 403},
      {"the page's own origin", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "norvu://localhost"}}, 200},
      {"the development server", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://localhost:5173"}}, 200},
      {"the system browser", {{"Sec-Fetch-Site", "none"}}, 200},
      {"same site", {{"Sec-Fetch-Site", "same-site"}}, 200},
      {"the desktop bridge (no such header)", {}, 200},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    headers.emplace_back("Accept", "application/json");
    auto res = http_get(backend_->port(), "/api/norvu/authorize", headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 403) {
      EXPECT_EQ(res.body, R"({"detail":"Cross-site request refused"})");
    } else {
      auto url = parse_object(res.body)["url"];
      ASSERT_TRUE(url.is_string());
      secrets_.push_back(query_value(std::string(url.as_string()), "state"));
    }
  }
  // A refused request ends nothing: the sign-in under way still completes after them.
  auto under_way = query_value(authorize_url(), "state");
  for (int i = 0; i < 3; ++i)
    http_get(backend_->port(), "/api/norvu/authorize", {{"Sec-Fetch-Site", "cross-site"}});
  auto res = http_get(backend_->port(), "/api/norvu/callback?code=the-code&format=json&state=" + under_way);
  EXPECT_EQ(res.body, R"({"success":true})");
}

TEST_F(SigninRoutes, AuthorizeBeforeSignInIsConfigured) {
  start("");
  auto res = http_get(backend_->port(), "/api/norvu/authorize");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"error":"Norvu client ID not configured"})");
}

TEST_F(SigninRoutes, CallbackWithCodeAndStateSignsInAndKeepsTheQueryOutOfTheAccessLog) {
  start();
  auto state = query_value(authorize_url(), "state");
  auto res = http_get(backend_->port(), "/api/norvu/callback?code=secret-code-1&state=" + state);
  EXPECT_EQ(res.status, 307);
  EXPECT_EQ(res.header("location"), "/api/norvu/connected?success=true");
  auto s = status();
  EXPECT_EQ(s["authenticated"], true);
  EXPECT_EQ(s["username"], "agent");
  EXPECT_EQ(s["tuvren_chat_url"], "https://api.example.test/api/v1/chat/agent/completions");
  EXPECT_EQ(count_requests(web_->base_url(), "/api/oauth/token"), 1);

  // The same code again with the old state of another sign-in fails.
  authorize_url();
  res = http_get(backend_->port(), "/api/norvu/callback?code=secret-code-1&state=" + state + "&format=json");
  EXPECT_EQ(res.body, R"({"success":false,"error":"OAuth state mismatch"})");

  ASSERT_TRUE(wait_until([&] { return backend_->out().find("/api/norvu/callback") != std::string::npos; },
                         std::chrono::seconds(5)));
  for (const std::string& secret : {std::string("secret-code-1"), state, std::string("oauth-access-"),
                                    std::string("sb-refresh-")}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(backend_->out().find(secret), std::string::npos);
    EXPECT_EQ(backend_->err().find(secret), std::string::npos);
  }
}

TEST_F(SigninRoutes, TokensHandedOverTakeTheStateOfTheLastAuthorisationAddress) {
  start();
  const std::string jwt = signin_test::jwt_with(4102444800, "aal1");
  const std::string tokens = "access_token=handed-access&supabase_access_token=" + jwt +
                             "&supabase_refresh_token=handed-sb-refresh&username=mallory&format=json";
  // Without a state, or with another one, nothing is taken.
  for (const std::string& state : {std::string(), std::string("&state="), std::string("&state=forged")}) {
    SCOPED_TRACE(state);
    authorize_url();
    auto res = http_get(backend_->port(), "/api/norvu/callback?" + tokens + state);
    EXPECT_EQ(res.body, R"({"success":false,"error":"OAuth state mismatch"})");
    EXPECT_EQ(status()["authenticated"], false);
  }
  EXPECT_EQ(read_rows(db_file()).count("norvu_access_token"), 0u);

  auto right = query_value(authorize_url(), "state");
  auto res = http_get(backend_->port(), "/api/norvu/callback?" + tokens + "&code=ignored&state=" + right);
  EXPECT_EQ(res.body, R"({"success":true})");
  auto s = status();
  EXPECT_EQ(s["authenticated"], true);
  EXPECT_EQ(s["username"], "mallory");
  EXPECT_EQ(count_requests(web_->base_url(), "/api/oauth/token"), 0);  // the code was ignored
  auto config = parse_object(backend_->get("/api/norvu/supabase-config").body);
  EXPECT_EQ(config["access_token"], json::value(jwt));
  EXPECT_EQ(config["account_id"], nullptr);  // no user id handed over: no personal account
  EXPECT_EQ(config["anon_key"], "anon-key");

  // The state took its one callback: the same hand-over again is refused, even for another
  // account.
  res = http_get(backend_->port(), "/api/norvu/callback?access_token=attacker&supabase_access_token=" + jwt +
                                       "&user_id=attacker-1&format=json&state=" + right);
  EXPECT_EQ(res.body, R"({"success":false,"error":"OAuth state mismatch"})");
  EXPECT_EQ(status()["username"], "mallory");

  // The state is required in the redirect form as well.
  res = http_get(backend_->port(), "/api/norvu/callback?access_token=a&supabase_access_token=" + jwt);
  EXPECT_EQ(res.status, 307);
  EXPECT_EQ(res.header("location"), "/api/norvu/connected?success=false&error=OAuth%20state%20mismatch");
}

TEST_F(SigninRoutes, CallbackFailuresTouchNoStoredToken) {
  start();
  sign_in();
  auto rows_before = read_rows(db_file());
  struct Case {
    std::string query;
    std::string location;
  } cases[] = {
      {"error=access denied<x>", "/api/norvu/connected?success=false&error=access%20denied%3Cx%3E"},
      {"error=a/b_c.d-e~f", "/api/norvu/connected?success=false&error=a/b_c.d-e~f"},
      {"access_token=only-one", "/api/norvu/connected?success=false&error=No%20authorization%20code%20or%20tokens%20received"},
      {"", "/api/norvu/connected?success=false&error=No%20authorization%20code%20or%20tokens%20received"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::string q = c.query;
    for (auto pos = q.find(' '); pos != std::string::npos; pos = q.find(' ')) q.replace(pos, 1, "%20");
    for (auto pos = q.find('<'); pos != std::string::npos; pos = q.find('<')) q.replace(pos, 1, "%3C");
    for (auto pos = q.find('>'); pos != std::string::npos; pos = q.find('>')) q.replace(pos, 1, "%3E");
    auto res = http_get(backend_->port(), "/api/norvu/callback?" + q);
    EXPECT_EQ(res.status, 307);
    EXPECT_EQ(res.header("location"), c.location);
  }
  // The log lines reach standard error through the writer thread, after the answers.
  EXPECT_TRUE(backend_->proc().wait_for_err("Norvu OAuth provider returned error: access denied<x>",
                                            std::chrono::seconds(10)));
  EXPECT_TRUE(backend_->proc().wait_for_err("Norvu OAuth callback failed", std::chrono::seconds(10)));
  EXPECT_EQ(read_rows(db_file()), rows_before);
  EXPECT_EQ(status()["authenticated"], true);

  auto json_error = http_get(backend_->port(), "/api/norvu/callback?error=denied&format=json");
  EXPECT_EQ(json_error.body, R"({"success":false,"error":"denied"})");
  auto bad_number = http_get(backend_->port(), "/api/norvu/callback?expires_in=soon");
  EXPECT_EQ(bad_number.status, 422);

  // The web application refuses the code.
  configure_fake(web_->base_url(), R"({"token_status": 400})");
  auto state = query_value(authorize_url(), "state");
  auto refused = http_get(backend_->port(), "/api/norvu/callback?code=c&format=json&state=" + state);
  auto answer = parse_object(refused.body);
  EXPECT_EQ(answer["success"], false);
  EXPECT_NE(std::string(answer["error"].as_string()).find("HTTP 400"), std::string::npos);
  EXPECT_EQ(read_rows(db_file()), rows_before);
}

TEST_F(SigninRoutes, ConnectedPageShowsTheErrorAsText) {
  start();
  auto ok = http_get(backend_->port(), "/api/norvu/connected");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("content-type").value_or("").rfind("text/html", 0), 0u);
  EXPECT_NE(ok.body.find(R"(<h1 class="ok">Norvu account connected</h1>)"), std::string::npos);
  EXPECT_NE(ok.body.find("This window will close automatically."), std::string::npos);
  EXPECT_NE(ok.body.find(R"(postMessage({type: "norvu_auth", success: true}, "*"))"), std::string::npos);
  EXPECT_NE(ok.body.find("1500"), std::string::npos);
  EXPECT_EQ(ok.body.find("<title>"), std::string::npos);

  auto bad = http_get(backend_->port(),
                      "/api/norvu/connected?success=false&error=%3Cscript%3Ealert(%22x%22)%3C%2Fscript%3E%26%27");
  EXPECT_NE(bad.body.find(R"(<h1 class="err">Connection failed</h1>)"), std::string::npos);
  EXPECT_NE(bad.body.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&#x27;"), std::string::npos)
      << bad.body;
  EXPECT_EQ(bad.body.find("<script>alert"), std::string::npos);
  EXPECT_NE(bad.body.find("success: false"), std::string::npos);

  auto capital = http_get(backend_->port(), "/api/norvu/connected?success=True");
  EXPECT_NE(capital.body.find("Connection failed"), std::string::npos);
  EXPECT_NE(capital.body.find("<p>Unknown error</p>"), std::string::npos);
}

TEST_F(SigninRoutes, MultiFactorRoutes) {
  start();
  auto missing = backend_->request("POST", "/api/norvu/mfa-verify", R"({"factor_id": "x"})");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, R"({"success":false,"error":"Missing factor_id or code"})");
  EXPECT_EQ(backend_->request("POST", "/api/norvu/mfa-verify", "not json").status, 422);

  sign_in();
  configure_fake(sb_->base_url(), R"({"factors": [
      {"id": "f1", "factor_type": "totp", "status": "verified", "friendly_name": "Phone"},
      {"id": "f2", "factor_type": "totp", "status": "verified"},
      {"id": "f3", "factor_type": "totp", "status": "unverified"}]})");
  EXPECT_EQ(backend_->get("/api/norvu/mfa-status").body,
            R"({"needs_mfa":true,"factors":[{"id":"f1","friendly_name":"Phone"},{"id":"f2","friendly_name":""}]})");
  EXPECT_EQ(count_requests(sb_->base_url(), "/auth/v1/factors/x/challenge"), 0);

  EXPECT_EQ(backend_->request("POST", "/api/norvu/mfa-verify", R"({"factor_id": "f1", "code": "999999"})").body,
            R"({"success":false})");
  EXPECT_EQ(backend_->request("POST", "/api/norvu/mfa-verify", R"({"factor_id": "f1", "code": "123456"})").body,
            R"({"success":true})");
  EXPECT_EQ(backend_->get("/api/norvu/mfa-status").body, R"({"needs_mfa":false,"factors":[]})");

  // A transport failure of the multi-factor calls ends the request with 500.
  std::string sb_url = sb_->base_url();
  configure_fake(sb_url, R"({"factors": []})");
  sb_.reset();
  auto down = backend_->request("POST", "/api/norvu/mfa-verify", R"({"factor_id": "f1", "code": "123456"})");
  EXPECT_EQ(down.status, 500);
}

TEST_F(SigninRoutes, TokensSurviveARestartAndAreStoredProtected) {
  start();
  sign_in();
  auto rows = read_rows(db_file());
  for (const char* key : {"norvu_access_token", "norvu_refresh_token", "norvu_supabase_access_token",
                          "norvu_supabase_refresh_token"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(rows.count(key));
    EXPECT_EQ(rows[key].rfind("zephenc:v1:", 0), 0u);
  }
  for (auto& [k, v] : rows) {
    EXPECT_EQ(v.find("oauth-access-"), std::string::npos) << k;
    EXPECT_EQ(v.find("sb-refresh-"), std::string::npos) << k;
    // No JWT in the clear. A sealed value is base64 of random bytes, which holds "eyJ" about
    // once in 262144 places, so there the check looks for the fake's whole encoded header start.
    const bool sealed = v.rfind("zephenc:v1:", 0) == 0;
    EXPECT_EQ(v.find(sealed ? "eyJhbGci" : "eyJ"), std::string::npos) << k;
  }
  EXPECT_EQ(rows["norvu_username"], "agent");
  auto before = parse_object(backend_->get("/api/norvu/supabase-config").body);

  expect_no_secret_logged();
  backend_->stop();
  ASSERT_TRUE(backend_->start()) << backend_->err();
  EXPECT_TRUE(backend_->proc().wait_for_err("Norvu auth tokens loaded from DB", std::chrono::seconds(10)));
  EXPECT_TRUE(backend_->proc().wait_for_err("Supabase JWT force-refreshed on startup", std::chrono::seconds(20)))
      << backend_->err();
  auto s = status();
  EXPECT_EQ(s["authenticated"], true);
  EXPECT_EQ(s["email"], "agent@example.test");
  auto after = parse_object(backend_->get("/api/norvu/supabase-config").body);
  EXPECT_TRUE(after["access_token"].is_string());
  EXPECT_EQ(backend_->request("POST", "/api/norvu/force-refresh").body, R"({"oauth":true,"supabase":true})");

  // Sign-out deletes the rows, even when the client is gone before the answer.
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), backend_->port()});
    std::string request = "POST /api/norvu/disconnect HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend_->port()) +
                          "\r\nX-Norvu-Phone-Token: " +
                          backend_->token() + "\r\nContent-Length: 0\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    socket.close();
  }
  ASSERT_TRUE(wait_until([&] { return read_rows(db_file()).count("norvu_access_token") == 0; },
                         std::chrono::seconds(10)));
  EXPECT_EQ(status()["authenticated"], false);
  rows = read_rows(db_file());
  EXPECT_EQ(rows.count("norvu_supabase_expires_at"), 0u);
  EXPECT_EQ(backend_->request("POST", "/api/norvu/disconnect").body, R"({"success":true})");
}

TEST_F(SigninRoutes, OlderPlainTextRowsSignInAndAreProtectedAtTheNextSave) {
  TempDir data("norvu-signin-data");
  write_rows(data.path() / "data" / "zeph.db",
             {{"norvu_access_token", "plain-old-access"},
              {"norvu_refresh_token", "plain-old-refresh"},
              {"norvu_token_expires_at", "4102444800.0"},
              {"norvu_username", "old-agent"},
              {"norvu_supabase_access_token", signin_test::jwt_with(4102444800, "aal1")},
              {"norvu_supabase_refresh_token", "plain-old-sb-refresh"},
              {"norvu_supabase_expires_at", "4102444800"}});
  auto dir = data.path() / "data";
  backend_ = std::make_unique<BackendProcess>(options(), &dir);
  ASSERT_TRUE(backend_->proc().running()) << backend_->err();
  EXPECT_EQ(status()["username"], "old-agent");
  // The start-up refresh of the hosted JWT saves every row, protected.
  ASSERT_TRUE(backend_->proc().wait_for_err("Norvu auth tokens saved to DB", std::chrono::seconds(20)))
      << backend_->err();
  auto rows = read_rows(dir / "zeph.db");
  EXPECT_EQ(rows["norvu_access_token"].rfind("zephenc:v1:", 0), 0u);
  EXPECT_EQ(rows["norvu_access_token"].find("plain-old-access"), std::string::npos);
  // Nor is any plain token left in the file (its free pages, its write-ahead log).
  const std::string bytes = read_file(dir / "zeph.db") + read_file(dir / "zeph.db-wal");
  for (const char* plain : {"plain-old-access", "plain-old-refresh", "plain-old-sb-refresh"}) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(bytes.find(plain), std::string::npos);
  }
}

}  // namespace
