// The analysis handler and the language-model client against the fake language-model proxy
// on loopback: real sockets, the streamed answer cut into uneven TCP writes, the request the
// proxy received, the log lines, and every failure of the reply.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "support/fake_service.h"
#include "unit/backend/analysis/analysis_test_util.h"
#include "unit/backend/signin/signin_test_util.h"

namespace {

namespace json = boost::json;
using namespace norvu::test;
using analysis_test::analyze;
using analysis_test::body_with;
using analysis_test::detail;
using signin_test::configure_fake;
using signin_test::LogCapture;

const char* kUnavailable =
    "Tuvren LLM proxy unavailable. Ensure you are authenticated with Norvu and an org_id is resolved.";

class AnalyzeThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_ = std::make_unique<FakeService>("openai_proxy");
    ASSERT_TRUE(proxy_->ok()) << proxy_->logs();
    world_.backend_url = proxy_->base_url() + "/";
    llm_ = std::make_unique<zeph::llm::LlmClientCache>(world_.access());
  }

  void set_reply(const std::string& reply) {
    configure_fake(proxy_->base_url(), json::serialize(json::object{{"reply", reply}}));
  }

  // The completion requests the proxy received (its control calls left out).
  json::array requests() {
    json::array out;
    for (auto& r : signin_test::recorded(proxy_->base_url()))
      if (r.at("path").as_string() != "/__config") out.push_back(r);
    return out;
  }
  json::object last_request_body() {
    auto all = requests();
    if (all.empty()) return {};
    return json::parse(all.back().at("body").as_string()).as_object();
  }

  analysis_test::World world_;
  std::unique_ptr<FakeService> proxy_;
  std::unique_ptr<zeph::llm::LlmClientCache> llm_;
};

TEST_F(AnalyzeThroughProxy, StreamedChunksJoinedIntoTheAnswerAndTheRequestAsSent) {
  LogCapture log;
  const std::string reply = R"({"positive_points": ["Confirmed the address \u2014 twice", 7],)"
                            R"( "negative_points": "none", "summary": "Caf\u00e9 order changed.",)"
                            R"( "customer_email": "Bonjour,\nvotre commande est modifi\u00e9e.",)"
                            R"( "call_disposition": "resolved"})";
  // Many small deltas: multi-byte characters end up cut across writes too.
  configure_fake(proxy_->base_url(),
                 json::serialize(json::object{{"reply", reply}, {"pieces", 23}}));
  auto a = analyze(*llm_, body_with({"Bonjour", "Oui, bonjour"},
                                    R"("duration": 75, "language": "fr-FR", "team_instructions": "Sign as Ana")"));
  ASSERT_EQ(a.status, 200) << json::serialize(a.body);
  EXPECT_EQ(json::serialize(a.body),
            "{\"positive_points\":[\"Confirmed the address \xE2\x80\x94 twice\"],\"negative_points\":[],"
            "\"summary\":\"Caf\xC3\xA9 order changed.\",\"customer_email\":\"Bonjour,\\nvotre commande est "
            "modifi\xC3\xA9" "e.\",\"call_disposition\":\"resolved\"}");

  auto all = requests();
  ASSERT_EQ(all.size(), 1u);
  const auto& rec = all[0].as_object();
  EXPECT_EQ(rec.at("path"), json::value("/openai-proxy/" + *world_.org_id + "/chat/completions"));
  const auto& headers = rec.at("headers").as_object();
  EXPECT_EQ(headers.at("Authorization"), "Bearer the-hosted-jwt");
  EXPECT_EQ(headers.at("Content-Type"), "application/json");
  auto body = last_request_body();
  EXPECT_EQ(body.at("model"), "gpt-5.4-mini");
  EXPECT_EQ(body.at("temperature").to_number<double>(), 0.2);
  EXPECT_EQ(body.at("max_tokens"), 1500);
  EXPECT_EQ(body.at("stream"), true);
  const auto& msgs = body.at("messages").as_array();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].at("role"), "system");
  std::string system(msgs[0].at("content").as_string());
  EXPECT_NE(system.find(") in French. This is the language"), std::string::npos);
  EXPECT_NE(system.find("every field):\nSign as Ana"), std::string::npos);
  EXPECT_EQ(msgs[1].at("role"), "user");
  EXPECT_EQ(msgs[1].at("content"),
            "Language: fr-FR\n\nDuration (seconds): 75\n\nTranscript:\n[CUSTOMER] Bonjour\n[AGENT] Oui, bonjour\n\n"
            "Return the JSON object as defined.");
  EXPECT_FALSE(log.has("empty content"));
}

// A lone surrogate as the page's JSON.stringify writes it: the request is taken, and the
// model gets "?" in its place.
TEST_F(AnalyzeThroughProxy, LoneSurrogatesReachTheProxyAsQuestionMarks) {
  set_reply(R"({"summary": "ok"})");
  auto a = analyze(*llm_, R"({"transcript": [{"text": "a\ud800b", "track": "inbound"},)"
                          R"( {"text": "\udc00", "track": "outbound"}],)"
                          R"( "email_instructions": "x\udbffy"})");
  ASSERT_EQ(a.status, 200) << json::serialize(a.body);
  auto body = last_request_body();
  ASSERT_FALSE(body.empty());
  std::string user(body.at("messages").at(1).at("content").as_string());
  EXPECT_NE(user.find("Customer email guidelines:\nx?y\n\nTranscript:\n[CUSTOMER] a?b\n[AGENT] ?\n"),
            std::string::npos)
      << user;
}

TEST_F(AnalyzeThroughProxy, EventsEndingWithCrLf) {
  configure_fake(proxy_->base_url(), R"({"crlf": "1", "reply": "{\"summary\": \"ok\"}"})");
  auto a = analyze(*llm_, body_with({"hello"}));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body.at("summary"), "ok");
}

TEST_F(AnalyzeThroughProxy, RepliesAroundTheObject) {
  struct Case {
    std::string name, reply;
    int status;
    std::string summary_or_detail;
  };
  const Case cases[] = {
      {"fenced", "```json\n{\"summary\": \"fenced\"}\n```", 200, "fenced"},
      {"prose around", "Here you go:\n{\"summary\": \"prose\"}\nThanks!", 200, "prose"},
      {"second object ignored", "{\"summary\": \"one\"}{\"summary\": \"two\"}", 200, "one"},
      {"no object", "Sorry, I cannot help.", 502, "bad LLM response: no JSON object in LLM response"},
      {"undecodable", "{\"summary\": \"x\",, }", 502, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_reply(c.reply);
    auto a = analyze(*llm_, body_with({"hello"}));
    ASSERT_EQ(a.status, c.status) << json::serialize(a.body);
    if (c.status == 200) {
      EXPECT_EQ(a.body.at("summary"), json::value(c.summary_or_detail));
    } else if (!c.summary_or_detail.empty()) {
      EXPECT_EQ(detail(a), c.summary_or_detail);
    } else {
      EXPECT_EQ(detail(a).rfind("bad LLM response: ", 0), 0u) << detail(a);
      EXPECT_NE(detail(a), "bad LLM response: no JSON object in LLM response");
    }
  }
}

TEST_F(AnalyzeThroughProxy, EmptyReplyWarnsWithTheFinishReasonAndAnswers502) {
  struct Case {
    std::string config;
    std::string finish_reason;
  };
  const Case cases[] = {
      {R"({"reply": "", "finish_reason": "length"})", "length"},
      {R"({"reply": "  \n ", "finish_reason": "stop"})", "stop"},
      {R"({"reply": "", "finish_reason": null})", "None"},
      {R"({"reply": "\u00a0\u3000\u2029", "finish_reason": "stop"})", "stop"},  // Unicode blanks only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    LogCapture log;
    configure_fake(proxy_->base_url(), c.config);
    auto a = analyze(*llm_, body_with({"hello"}));
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(json::serialize(a.body), R"({"detail":"bad LLM response: no JSON object in LLM response"})");
    EXPECT_TRUE(log.has("warning | OpenAIClient.complete: empty content from Tuvren (model=gpt-5.4-mini, "
                        "finish_reason=" + c.finish_reason +
                        "). Likely the model is not in this org's Brimo deployment."))
        << log.text();
    EXPECT_FALSE(log.has("phone analyze LLM call failed"));
  }
}

TEST_F(AnalyzeThroughProxy, ProxyFailuresAnswer500WithTheErrorAndTheTrace) {
  struct Case {
    std::string name, config, detail_start;
  };
  const Case cases[] = {
      {"unauthorised", R"({"status": 401, "error_body": "{\"detail\": \"Invalid token\"}"})",
       R"(LLM call failed: Error code: 401 - {"detail": "Invalid token"})"},
      {"server error", R"({"status": 503, "error_body": "{}"})", "LLM call failed: Error code: 503 - {}"},
      {"error inside the stream",
       R"({"status": null, "raw_stream": "data: {\"error\": {\"message\": \"model gone\"}}\n\n"})",
       "LLM call failed: stream error: model gone"},
      {"broken chunk", R"({"raw_stream": "data: {\"choices\": [\n\n"})", "LLM call failed: bad stream chunk: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    configure_fake(proxy_->base_url(), c.config);
    auto a = analyze(*llm_, body_with({"hello"}));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(detail(a).substr(0, c.detail_start.size()), c.detail_start) << detail(a);
    EXPECT_TRUE(log.has("error | phone analyze LLM call failed\n  ")) << log.text();
    EXPECT_TRUE(log.has("LLMCallError: " + detail(a).substr(std::string("LLM call failed: ").size())));
  }
}

TEST_F(AnalyzeThroughProxy, NoJwtSendsThePlaceholderAndTheProxyDecides) {
  LogCapture log;
  world_.jwt.reset();
  configure_fake(proxy_->base_url(), R"({"status": 401, "error_body": "{\"detail\": \"Missing token\"}"})");
  auto a = analyze(*llm_, body_with({"hello"}));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(detail(a), R"(LLM call failed: Error code: 401 - {"detail": "Missing token"})");
  EXPECT_TRUE(log.has("warning | Tuvren auth: no Supabase JWT available"));
  auto all = requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].at("headers").at("Authorization"), "Bearer tuvren-proxy");
}

TEST_F(AnalyzeThroughProxy, UnavailableProxyAndUnreachableProxy) {
  {
    LogCapture log;
    world_.org_id.reset();
    auto a = analyze(*llm_, body_with({"hello"}));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(detail(a), std::string("LLM call failed: ") + kUnavailable);
    EXPECT_TRUE(log.has("error | phone analyze LLM call failed\n"));
    EXPECT_TRUE(requests().empty());
  }
  // A proxy address where nothing listens.
  world_.org_id = "0b6f3c2e-1d4a-4c5b-9e8f-7a6b5c4d3e2f";
  auto port = proxy_->port();
  proxy_.reset();
  world_.backend_url = "http://127.0.0.1:" + std::to_string(port);
  zeph::llm::LlmClientCache fresh(world_.access());
  auto a = analyze(fresh, body_with({"hello"}));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(detail(a).rfind("LLM call failed: Connection error: ", 0), 0u) << detail(a);
}

TEST_F(AnalyzeThroughProxy, ClientReusedForOneOrganisationAndRebuiltAfterASwitch) {
  LogCapture log;
  auto count = [&](const std::string& org) {
    const std::string line = "Tuvren LLM client initialized (org=" + org + ", model=gpt-5.4-mini, base_url=" +
                             proxy_->base_url() + "/openai-proxy/" + org + ")";
    std::size_t n = 0;
    for (auto at = log.text().find(line); at != std::string::npos; at = log.text().find(line, at + 1)) ++n;
    return n;
  };
  const std::string first = *world_.org_id;
  const std::string second = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  EXPECT_EQ(analyze(*llm_, body_with({"one"})).status, 200);
  EXPECT_EQ(analyze(*llm_, body_with({"two"})).status, 200);
  EXPECT_EQ(count(first), 1u);
  world_.org_id = second;
  EXPECT_EQ(analyze(*llm_, body_with({"three"})).status, 200);
  EXPECT_EQ(analyze(*llm_, body_with({"four"})).status, 200);
  EXPECT_EQ(count(first), 1u);
  EXPECT_EQ(count(second), 1u);

  std::vector<std::string> paths;
  for (auto& r : requests()) paths.emplace_back(r.at("path").as_string());
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/openai-proxy/" + first + "/chat/completions", "/openai-proxy/" + first + "/chat/completions",
                       "/openai-proxy/" + second + "/chat/completions", "/openai-proxy/" + second + "/chat/completions"}));
  EXPECT_EQ(world_.token_calls, 4);  // the JWT is asked for on every request
}

}  // namespace
