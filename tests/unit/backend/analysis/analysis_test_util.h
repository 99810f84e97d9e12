// Helpers of the analysis tests: a request with a JSON body, running the handler to its end on
// a private loop, seams of the language-model client that the test sets.
#pragma once

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <string>

#include "unit/backend/signin/signin_test_util.h"
#include "zeph/http/request.h"
#include "zeph/llm/llm_client.h"
#include "zeph/routers/phone_analyze.h"

namespace analysis_test {

inline zeph::http::Request request_with(const std::string& body) {
  zeph::http::Request req;
  req.method = "POST";
  req.path = "/api/phone/analyze";
  req.raw.body() = body;
  return req;
}

// What the seams answer; the test changes it between calls.
struct World {
  bool signed_in = true;
  std::optional<std::string> org_id = "0b6f3c2e-1d4a-4c5b-9e8f-7a6b5c4d3e2f";
  std::optional<std::string> jwt = "the-hosted-jwt";
  std::string backend_url = "https://api.example.test/api/v1/";
  int token_calls = 0;

  zeph::llm::TuvrenAccess access() {
    zeph::llm::TuvrenAccess a;
    a.is_signed_in = [this] { return signed_in; };
    a.cached_org_id = [this] { return org_id; };
    a.supabase_token = [this]() -> boost::asio::awaitable<std::optional<std::string>> {
      ++token_calls;
      co_return jwt;
    };
    a.backend_url = [this] { return backend_url; };
    return a;
  }
};

struct Answer {
  int status = 0;
  boost::json::value body;
};

inline Answer analyze(zeph::llm::LlmClientCache& llm, const std::string& body) {
  auto req = request_with(body);
  auto res = signin_test::run([&] { return zeph::routers::phone_analyze(req, llm); });
  Answer a;
  a.status = static_cast<int>(res.status);
  boost::system::error_code ec;
  a.body = boost::json::parse(res.body, ec);
  return a;
}

inline std::string detail(const Answer& a) {
  if (auto* o = a.body.if_object()) {
    if (auto* d = o->if_contains("detail"); d && d->is_string()) return std::string(d->get_string());
  }
  return "(no detail: " + boost::json::serialize(a.body) + ")";
}

// A body with one spoken segment per text (tracks alternate, the customer first).
inline std::string body_with(std::initializer_list<std::string> texts, const std::string& extra = "") {
  boost::json::array transcript;
  bool inbound = true;
  for (const auto& t : texts) {
    transcript.push_back(boost::json::object{{"text", t}, {"track", inbound ? "inbound" : "outbound"}});
    inbound = !inbound;
  }
  std::string out = R"({"transcript":)" + boost::json::serialize(transcript);
  if (!extra.empty()) out += "," + extra;
  return out + "}";
}

}  // namespace analysis_test
