// The language-model client's pieces: the event-stream reader (pieces cut anywhere), the
// stream's chunks, the UTF-8 repair of the messages, and the per-organisation client cache
// with its seams.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "unit/backend/analysis/analysis_test_util.h"
#include "zeph/llm/llm_client.h"
#include "zeph/llm/openai_client.h"
#include "zeph/llm/sse.h"
#include "zeph/base/text.h"

namespace {

namespace json = boost::json;
using zeph::llm::SseReader;

std::vector<std::string> read_all(const std::vector<std::string>& pieces) {
  std::vector<std::string> events;
  SseReader reader([&](std::string_view d) { events.emplace_back(d); });
  for (const auto& p : pieces) reader.feed(p);
  reader.finish();
  return events;
}

TEST(SseReader, EventsComeOutTheSameWhereverTheStreamIsCut) {
  const std::string stream =
      ": keep-alive\n"
      "data: {\"n\":1}\n\n"
      "event: message\r\ndata: {\"n\":\"\xC3\xA9\"}\r\n\r\n"
      "data:{\"n\":3}\r\rid: 7\n"
      "data: first\ndata: second\n\n"
      "retry: 100\n\n"
      "data: [DONE]\n\n";
  const std::vector<std::string> expected = {R"({"n":1})", "{\"n\":\"\xC3\xA9\"}", R"({"n":3})",
                                             "first\nsecond", "[DONE]"};
  EXPECT_EQ(read_all({stream}), expected);
  // Every cut in two, and every cut in three around it.
  for (std::size_t a = 0; a <= stream.size(); ++a) {
    SCOPED_TRACE(a);
    ASSERT_EQ(read_all({stream.substr(0, a), stream.substr(a)}), expected);
    for (std::size_t b = a; b <= std::min(stream.size(), a + 3); ++b)
      ASSERT_EQ(read_all({stream.substr(0, a), stream.substr(a, b - a), stream.substr(b)}), expected);
  }
  // One byte at a time.
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(read_all(bytes), expected);
}

TEST(SseReader, LastEventWithoutItsBlankLineAndTooLongLines) {
  EXPECT_EQ(read_all({"data: a\n\ndata: b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_all({"data: a\n"}), (std::vector<std::string>{"a"}));
  EXPECT_EQ(read_all({"\n\n: only comments\n\n"}), std::vector<std::string>{});

  std::vector<std::string> events;
  SseReader reader([&](std::string_view d) { events.emplace_back(d); }, 16);
  reader.feed("data: short\n\ndata: ");
  reader.feed(std::string(40, 'x'));
  EXPECT_TRUE(reader.overflowed());
  reader.feed("\n\n");
  reader.finish();
  EXPECT_EQ(events, std::vector<std::string>{"short"});
}

TEST(StreamChunks, ContentsJoinedFinishReasonRememberedDoneEndsTheStream) {
  zeph::llm::StreamedReply r;
  for (const char* data : {
           R"({"choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":null}]})",
           R"({"choices":[{"index":0,"delta":{"content":"{\"a\""}}]})",
           R"({"choices":[]})",
           R"({"usage":{"total_tokens":3}})",
           R"({"choices":[{"index":0,"delta":{"content":": 1}"}},{"index":1,"delta":{"content":"other"}}]})",
           R"({"choices":[{"index":0,"delta":{"content":null},"finish_reason":"length"}]})",
           R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
           "[DONE]",
           R"({"choices":[{"index":0,"delta":{"content":"after done"}}]})",
       }) {
    zeph::llm::take_stream_event(data, r);
  }
  EXPECT_EQ(r.content, R"({"a": 1})");
  EXPECT_EQ(r.finish_reason, "stop");
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.error, "");

  zeph::llm::StreamedReply bad;
  zeph::llm::take_stream_event("{not json", bad);
  EXPECT_EQ(bad.error.rfind("bad stream chunk: ", 0), 0u);
  zeph::llm::StreamedReply refused;
  zeph::llm::take_stream_event(R"({"error":{"message":"model not found","code":404}})", refused);
  EXPECT_EQ(refused.error, "stream error: model not found");
}

TEST(Utf8Repair, CodePointsWithoutAUtf8FormBecomeQuestionMarks) {
  struct Case {
    std::string name, in, out;
  };
  const Case cases[] = {
      {"ascii", "plain text", "plain text"},
      {"accents and emoji stay", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\x94", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\x94"},
      {"lone high surrogate (CESU/WTF-8 form)", "a\xED\xA0\x80z", "a?z"},
      {"lone low surrogate", "\xED\xBF\xBF", "?"},
      {"surrogate pair written as two surrogates", "\xED\xA0\xBD\xED\xB8\x80", "??"},
      {"cut surrogate", "\xED\xA0", "??"},
      {"stray continuation byte", "x\x80y", "x?y"},
      {"invalid lead bytes", "\xFF\xFE", "??"},
      {"cut sequence", "ok\xE2\x80", "ok??"},
      {"overlong slash", "\xC0\xAF", "??"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"U+D7FF stays", "\xED\x9F\xBF", "\xED\x9F\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zeph::llm::sanitize_utf8(c.in), c.out);
  }
  // valid_utf8 keeps its own form: one replacement character per byte.
  EXPECT_EQ(zeph::valid_utf8("a\xED\xA0\x80"), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8Repair, DeepSanitizeReachesEveryTextButNotKeys) {
  json::object nested;
  nested["k\xED\xA0\x80"] = json::array{"x\xFF", 1, true, nullptr, json::object{{"t", "\xED\xB0\x80"}}};
  json::value v = json::array{json::object{{"role", "user"}, {"content", "hi\xC3"}}, nested, 2.5};
  auto out = zeph::llm::deep_sanitize(v);
  const auto& arr = out.as_array();
  EXPECT_EQ(arr[0].at("content"), "hi?");
  const auto& obj = arr[1].as_object();
  ASSERT_TRUE(obj.contains("k\xED\xA0\x80"));  // the key as it was
  EXPECT_EQ(json::serialize(obj.at("k\xED\xA0\x80")), R"(["x?",1,true,null,{"t":"?"}])");
  EXPECT_EQ(arr[2], 2.5);
}

TEST(ProxyAccess, AvailabilityAndBaseAddress) {
  struct Case {
    std::string name;
    bool signed_in;
    std::optional<std::string> org;
    std::string backend;
    bool available;
    std::optional<std::string> base;
  };
  const std::string org = "0B6F3C2E-1D4A-4C5B-9E8F-7A6B5C4D3E2F";
  const Case cases[] = {
      {"all set", true, org, "https://api.example.test/api/v1/", true,
       "https://api.example.test/api/v1/openai-proxy/" + org},
      {"trailing slashes", true, org, "https://api.example.test//", true,
       "https://api.example.test/openai-proxy/" + org},
      {"32 digits", true, "0b6f3c2e1d4a4c5b9e8f7a6b5c4d3e2f", "https://a.test", true,
       "https://a.test/openai-proxy/0b6f3c2e1d4a4c5b9e8f7a6b5c4d3e2f"},
      {"signed out: address still formed", false, org, "https://a.test", false,
       "https://a.test/openai-proxy/" + org},
      {"no organisation", true, std::nullopt, "https://a.test", false, std::nullopt},
      {"empty organisation", true, "", "https://a.test", false, std::nullopt},
      {"no service address", true, org, "", false, std::nullopt},
      {"not a UUID", true, "org-1", "https://a.test", true, std::nullopt},
      {"path in the id", true, "../../admin/0b6f3c2e-1d4a-4c5b-9e8f", "https://a.test", true, std::nullopt},
      {"braces", true, "{" + org + "}", "https://a.test", true, std::nullopt},
      {"dashes misplaced", true, "0b6f3c2e1-d4a-4c5b-9e8f-7a6b5c4d3e2f", "https://a.test", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    analysis_test::World w{.signed_in = c.signed_in, .org_id = c.org, .backend_url = c.backend};
    zeph::llm::LlmClientCache cache(w.access());
    EXPECT_EQ(cache.is_tuvren_proxy_available(), c.available);
    EXPECT_EQ(cache.get_tuvren_base_url(), c.base);
    auto client = cache.get_llm_client("m");
    EXPECT_EQ(client.ok(), c.available && c.base.has_value());
    if (!client.ok()) {
      EXPECT_EQ(client.error(), zeph::llm::kProxyUnavailable);
    }
  }
}

TEST(ProxyAccess, AuthorisationHeaderFromTheHostedJwt) {
  signin_test::LogCapture log;
  analysis_test::World w;
  zeph::llm::LlmClientCache cache(w.access());
  auto headers = signin_test::run([&] { return cache.get_tuvren_auth_headers(); });
  EXPECT_EQ(headers, (zeph::http_client::Headers{{"Authorization", "Bearer the-hosted-jwt"}}));
  EXPECT_FALSE(log.has("no Supabase JWT"));
  for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    w.jwt = none;
    headers = signin_test::run([&] { return cache.get_tuvren_auth_headers(); });
    EXPECT_TRUE(headers.empty());
  }
  EXPECT_TRUE(log.has("warning | Tuvren auth: no Supabase JWT available"));
}

TEST(ProxyAccess, OneClientPerOrganisation) {
  signin_test::LogCapture log;
  analysis_test::World w;
  zeph::llm::LlmClientCache cache(w.access());
  const std::string first = *w.org_id;
  const std::string second = "11111111-2222-3333-4444-555555555555";
  auto count = [&](const std::string& org) {
    std::string line = "Tuvren LLM client initialized (org=" + org + ", model=";
    std::size_t n = 0;
    for (auto at = log.text().find(line); at != std::string::npos; at = log.text().find(line, at + 1)) ++n;
    return n;
  };

  auto a = cache.get_llm_client("gpt-5.4-mini");
  auto b = cache.get_llm_client("other-model");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value(), b.value());  // reused for the same organisation
  EXPECT_EQ(a.value()->base_url(), "https://api.example.test/api/v1/openai-proxy/" + first);
  EXPECT_TRUE(log.has("info | Tuvren LLM client initialized (org=" + first +
                      ", model=gpt-5.4-mini, base_url=https://api.example.test/api/v1/openai-proxy/" +
                      first + ")"));
  EXPECT_TRUE(log.has("debug | Tuvren proxy base URL: https://api.example.test/api/v1/openai-proxy/" + first));
  EXPECT_EQ(count(first), 1u);

  // Switching the organisation makes a new client; the old one stays valid for its holders.
  w.org_id = second;
  auto c = cache.get_llm_client("gpt-5.4-mini");
  ASSERT_TRUE(c.ok());
  EXPECT_NE(c.value(), a.value());
  EXPECT_EQ(c.value()->base_url(), "https://api.example.test/api/v1/openai-proxy/" + second);
  EXPECT_EQ(a.value()->base_url(), "https://api.example.test/api/v1/openai-proxy/" + first);
  EXPECT_EQ(cache.get_llm_client("m").value(), c.value());
  EXPECT_EQ(count(second), 1u);

  // Signing out keeps the cached client but refuses calls; signing in again reuses it.
  w.signed_in = false;
  auto refused = cache.get_llm_client("m");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Tuvren LLM proxy unavailable. Ensure you are authenticated with Norvu and an org_id is resolved.");
  w.signed_in = true;
  EXPECT_EQ(cache.get_llm_client("m").value(), c.value());

  // Back to the first organisation: a new client again (only one is kept).
  w.org_id = first;
  auto d = cache.get_llm_client("m");
  EXPECT_NE(d.value(), a.value());
  EXPECT_EQ(count(first), 2u);
  EXPECT_EQ(count(second), 1u);
  EXPECT_EQ(w.token_calls, 0);  // no JWT is asked for before a request is sent
}

}  // namespace
