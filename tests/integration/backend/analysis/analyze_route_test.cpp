// POST "/api/phone/analyze" through the real backend process: the token rule, the request
// record's validation, the blank-transcript answer, and the failure of a backend that is
// not signed in (the model is never called), with its log line and trace.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "integration/backend/frame/backend_process.h"
#include "support/fake_service.h"
#include "support/test_env.h"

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
