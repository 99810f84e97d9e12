// POST "/api/phone/analyze" through the real backend process: the token rule, the request
// record's validation, the blank-transcript answer, and the failure of a backend that is
// not signed in (the model is never called), with its log line and trace; and a signed-in
// backend with its organisations, calling the fake language-model proxy.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "integration/backend/frame/backend_process.h"
#include "support/fake_service.h"
#include "support/test_env.h"
#include "unit/backend/signin/signin_test_util.h"

#include <tuple>

namespace {

using namespace norvu::test;
namespace json = boost::json;

TEST(AnalyzeRoute, AnswersThroughTheBackendProcess) {
  FakeService proxy("openai_proxy");
  ASSERT_TRUE(proxy.ok()) << proxy.logs();
  BackendProcess::Options o;
  o.env = {{"NORVU_BACKEND_URL", proxy.base_url()}};
  BackendProcess backend(o);
  ASSERT_TRUE(backend.proc().running()) << backend.err();

  const std::string spoken = R"({"transcript": [{"text": "Hello", "track": "inbound"}]})";
  EXPECT_EQ(backend.request("POST", "/api/phone/analyze", spoken, /*with_token=*/false).status, 401);

  auto blank = backend.request("POST", "/api/phone/analyze", R"({"transcript": [{"text": "  ", "track": "outbound"}]})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, R"({"detail":"transcript required"})");

  auto invalid = backend.request("POST", "/api/phone/analyze", R"({"transcript": [{"text": "a", "track": "agent"}]})");
  EXPECT_EQ(invalid.status, 422);
  auto first = json::parse(invalid.body).at("detail").as_array().at(0).as_object();
  EXPECT_EQ(first.at("type"), "literal_error");
  EXPECT_EQ(json::serialize(first.at("loc")), R"(["body","transcript",0,"track"])");

  // Not signed in: the proxy is unavailable and is never called.
  auto failed = backend.request("POST", "/api/phone/analyze", spoken);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body,
            R"({"detail":"LLM call failed: Tuvren LLM proxy unavailable. Ensure you are authenticated with Norvu and an org_id is resolved."})");
  ASSERT_TRUE(wait_until([&] { return backend.err().find("LLMCallError: ") != std::string::npos; },
                         std::chrono::seconds(10)))
      << backend.err();
  const std::string err = backend.err();
  auto at = err.find("phone analyze LLM call failed\n");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_NE(err.find("zeph.routers.phone_analyze"), std::string::npos);
  EXPECT_NE(err.find("\n  ", at), std::string::npos);  // the trace's frames
  EXPECT_NE(err.find("LLMCallError: Tuvren LLM proxy unavailable.", at), std::string::npos);
  EXPECT_EQ(proxy.requests_json(), "[]");  // never called
}

}  // namespace

namespace {

const std::string kOrgA = "5d0c6f0e-3a47-4a8e-9b52-0c6a1f2e7d11";
const std::string kOrgB = "9f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

// A signed-in backend (token rows as an earlier run left them) whose hosted project and
// language-model proxy are fakes; the organisations have UUIDs, as the hosted project's do.
class AnalyzeSignedIn : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_ = std::make_unique<FakeService>("supabase_rest",
                                        std::map<std::string, std::string>{{"anon_key", "anon-key"}}, nullptr,
                                        "127.0.0.2");
    web_ = std::make_unique<FakeService>("norvu_web");
    proxy_ = std::make_unique<FakeService>("openai_proxy");
    ASSERT_TRUE(sb_->ok()) << sb_->logs();
    ASSERT_TRUE(web_->ok()) << web_->logs();
    ASSERT_TRUE(proxy_->ok()) << proxy_->logs();
    json::array accounts, memberships;
    for (const auto& [id, name, personal] : {std::tuple{std::string("7a7a7a7a-0000-4000-8000-000000000001"),
                                                        std::string("Agent Smith"), true},
                                             std::tuple{kOrgA, std::string("Alpha Team"), false},
                                             std::tuple{kOrgB, std::string("Beta Team"), false}}) {
      accounts.push_back(json::object{{"id", id}, {"name", name}, {"email", nullptr}, {"picture_url", nullptr},
                                      {"slug", nullptr}, {"is_personal_account", personal},
                                      {"primary_owner_user_id", "user-42"}, {"theme", nullptr}});
      memberships.push_back(json::object{{"account_id", id}, {"user_id", "user-42"}, {"account_role", "owner"}});
    }
    rest_tables_ = json::serialize(json::object{{"accounts", accounts}, {"accounts_memberships", memberships}});

    const std::string jwt = signin_test::jwt_with(4102444800, "aal1");
    BackendProcess::Options o;
    o.env = {{"NORVU_CLIENT_ID", "norvu-phone-desktop"},
             {"NORVU_OAUTH_URL", web_->base_url()},
             {"NORVU_SUPABASE_URL", sb_->base_url()},
             {"NORVU_SUPABASE_ANON_KEY", "anon-key"},
             {"NORVU_BACKEND_URL", proxy_->base_url() + "/"},
             {"XDG_CONFIG_HOME", config_home_.path().string()}};
    const std::filesystem::path dir = data_.path() / "data";
    write_rows(dir / "zeph.db", {{"norvu_access_token", "oauth-access-seed"},
                                 {"norvu_refresh_token", "oauth-refresh-seed"},
                                 {"norvu_token_expires_at", "4102444800.0"},
                                 {"norvu_user_id", "user-42"},
                                 {"norvu_username", "agent"},
                                 {"norvu_email", "agent@example.test"},
                                 {"norvu_supabase_access_token", jwt},
                                 {"norvu_supabase_refresh_token", "sb-refresh-seed"},
                                 {"norvu_supabase_expires_at", "4102444800.0"},
                                 {"active_org_id", kOrgA}});
    set_rest(rest_tables_);
    backend_ = std::make_unique<BackendProcess>(o, &dir);
    ASSERT_TRUE(backend_->proc().running()) << backend_->err();
  }

  void set_rest(const std::string& config) {
    signin_test::configure_fake(sb_->base_url(), config, "/__rest");
  }

  HttpResponse analyze(const std::string& text) {
    return backend_->request("POST", "/api/phone/analyze",
                             R"({"transcript": [{"text": ")" + text + R"(", "track": "inbound"}]})");
  }

  // How many times the backend made a client for `org`.
  std::size_t clients_made_for(const std::string& org) {
    const std::string line = "Tuvren LLM client initialized (org=" + org + ", model=gpt-5.4-mini, base_url=" +
                             proxy_->base_url() + "/openai-proxy/" + org + ")";
    const std::string err = backend_->err();
    std::size_t n = 0;
    for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++n;
    return n;
  }

  std::vector<std::string> proxy_paths() {
    std::vector<std::string> out;
    for (auto& r : signin_test::recorded(proxy_->base_url())) out.emplace_back(r.at("path").as_string());
    return out;
  }

  TempDir config_home_{"norvu-analysis-config"};
  TempDir data_{"norvu-analysis-data"};
  std::string rest_tables_;
  std::unique_ptr<FakeService> sb_, web_, proxy_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(AnalyzeSignedIn, TheFirstAnalysisAfterARestartNeedsNoOtherRoute) {
  // Every start of a signed-in backend resolves the organisation while it serves; the
  // analysis itself never resolves it and relies on that.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    if (run == 2) {
      ASSERT_TRUE(backend_->stop().has_value());
      signin_test::clear_recorded(sb_->base_url());
      ASSERT_TRUE(backend_->start()) << backend_->err();
    }
    ASSERT_TRUE(backend_->proc().wait_for_err("Deferred initialization complete", std::chrono::seconds(20)))
        << backend_->err();
    const std::string err = backend_->err();
    const auto org_line = err.find(" - Norvu org_id resolved: " + kOrgA + "\n");
    const auto available = err.find(" - Tuvren proxy available: True\n");
    ASSERT_NE(org_line, std::string::npos) << err;
    ASSERT_NE(available, std::string::npos) << err;
    EXPECT_LT(org_line, available);
    EXPECT_LT(available, err.find("Deferred initialization complete"));
    EXPECT_EQ(err.find("org_id resolution failed"), std::string::npos);

    auto res = analyze("Hello");
    ASSERT_EQ(res.status, 200) << res.body << err;
    EXPECT_NE(res.body.find(R"("summary":"The customer asked about an invoice.")"), std::string::npos) << res.body;
  }
  // Only the start-up's resolution read the hosted project's tables: the memberships and the
  // personal account, once each.
  std::vector<std::string> paths;
  for (auto& r : signin_test::recorded(sb_->base_url())) {
    std::string path(r.at("path").as_string());
    if (path.rfind("/rest/v1/", 0) == 0) paths.push_back(path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/rest/v1/accounts_memberships", "/rest/v1/accounts"}));
  const std::string a = "/openai-proxy/" + kOrgA + "/chat/completions";
  EXPECT_EQ(proxy_paths(), (std::vector<std::string>{a, a}));
}

TEST_F(AnalyzeSignedIn, OneClientPerOrganisationThroughTheBackend) {
  auto org = backend_->get("/api/norvu/organisation");
  ASSERT_EQ(org.status, 200) << org.body;
  ASSERT_NE(org.body.find(kOrgA), std::string::npos) << org.body;

  for (const char* text : {"one", "two"}) {
    SCOPED_TRACE(text);
    auto res = analyze(text);
    ASSERT_EQ(res.status, 200) << res.body << backend_->err();
    EXPECT_EQ(res.body,
              R"({"positive_points":["Greeted the customer by name"],"negative_points":[],)"
              R"("summary":"The customer asked about an invoice.","customer_email":"Hello,\nthank you for your call.",)"
              R"("call_disposition":"resolved"})");
  }
  ASSERT_TRUE(wait_until([&] { return clients_made_for(kOrgA) == 1; }, std::chrono::seconds(10))) << backend_->err();

  auto switched = backend_->request("POST", "/api/norvu/organisations/switch", R"({"org_id":")" + kOrgB + R"("})");
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(analyze("three").status, 200);
  EXPECT_EQ(analyze("four").status, 200);
  ASSERT_TRUE(wait_until([&] { return clients_made_for(kOrgB) == 1; }, std::chrono::seconds(10))) << backend_->err();
  EXPECT_EQ(clients_made_for(kOrgA), 1u);

  const std::string a = "/openai-proxy/" + kOrgA + "/chat/completions";
  const std::string b = "/openai-proxy/" + kOrgB + "/chat/completions";
  EXPECT_EQ(proxy_paths(), (std::vector<std::string>{a, a, b, b}));
  // Each request carried the hosted JWT as bearer, never the placeholder.
  for (auto& r : signin_test::recorded(proxy_->base_url())) {
    std::string auth(r.at("headers").at("Authorization").as_string());
    EXPECT_EQ(auth.rfind("Bearer eyJ", 0), 0u) << auth;
  }
  // The JWT never reaches the log.
  EXPECT_EQ((backend_->out() + backend_->err()).find("eyJ"), std::string::npos);
}

TEST_F(AnalyzeSignedIn, EmptyReplyAndRefusedCallThroughTheBackend) {
  ASSERT_EQ(backend_->get("/api/norvu/organisation").status, 200);
  signin_test::configure_fake(proxy_->base_url(), R"({"reply": ""})");
  auto empty = analyze("Hello");
  EXPECT_EQ(empty.status, 502);
  EXPECT_EQ(empty.body, R"({"detail":"bad LLM response: no JSON object in LLM response"})");
  ASSERT_TRUE(wait_until(
      [&] {
        return backend_->err().find("OpenAIClient.complete: empty content from Tuvren (model=gpt-5.4-mini, "
                                    "finish_reason=stop). Likely the model is not in this org's Brimo deployment.") !=
               std::string::npos;
      },
      std::chrono::seconds(10)))
      << backend_->err();

  signin_test::configure_fake(proxy_->base_url(), R"({"status": 403, "error_body": "{\"detail\": \"Not a member\"}"})");
  auto refused = analyze("Hello");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"detail":"LLM call failed: Error code: 403 - {\"detail\": \"Not a member\"}"})");
}

}  // namespace
