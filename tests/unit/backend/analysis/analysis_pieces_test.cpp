// The pure pieces of the call analysis: the request record and its validation, the prompt
// parts, the transcript text, the language labels, the reply's JSON object and the answer's
// field rules.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "unit/backend/analysis/analysis_test_util.h"
#include "zeph/llm/json_reply.h"
#include "zeph/llm/openai_client.h"
#include "zeph/routers/phone_analyze.h"

namespace {

namespace json = boost::json;
namespace an = zeph::routers::analyze;
using analysis_test::analyze;
using analysis_test::body_with;
using analysis_test::detail;

an::PhoneAnalyzeRequest read_ok(const std::string& body) {
  zeph::http::Validator v(an::kRequestRules);
  auto req = analysis_test::request_with(body);
  auto r = an::read_request(req, v);
  EXPECT_TRUE(r.has_value()) << json::serialize(v.errors());
  return r.value_or(an::PhoneAnalyzeRequest{});
}

// A client cache whose proxy is never available: the handler fails before any network call.
struct NoProxy {
  analysis_test::World world{.signed_in = false};
  zeph::llm::LlmClientCache llm{world.access()};
};

TEST(AnalysisRequest, TranscriptOfBlankTextsAnswers400BeforeAnyModelCall) {
  for (const std::string& body :
       {std::string(R"({})"), std::string(R"({"transcript": []})"), body_with({"", "   ", "\t\n"})}) {
    SCOPED_TRACE(body);
    NoProxy n;
    auto a = analyze(n.llm, body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(json::serialize(a.body), R"({"detail":"transcript required"})");
  }
  // One spoken segment among blank ones reaches the model call (which fails here).
  NoProxy n;
  auto a = analyze(n.llm, body_with({" ", "hello"}));
  EXPECT_EQ(a.status, 500);
}

TEST(AnalysisRequest, DefaultsAndFieldsOutsideTheRecordIgnored) {
  auto r = read_ok(R"({"transcript": [{"text": " hi ", "track": "outbound", "timestamp": "00:01",
                       "speaker": "x"}], "unknown": [1, 2]})");
  ASSERT_EQ(r.transcript.size(), 1u);
  EXPECT_EQ(r.transcript[0].text, " hi ");  // texts stay untrimmed
  EXPECT_EQ(r.transcript[0].track, "outbound");
  EXPECT_EQ(r.transcript[0].timestamp, "00:01");
  EXPECT_EQ(r.duration, 0);
  EXPECT_EQ(r.language, "fr");
  EXPECT_EQ(r.speech_instructions, "");
  EXPECT_EQ(r.team_instructions, "");
}

TEST(AnalysisRequest, BodiesThatDoNotFitTheRecordAreRefusedWith422) {
  struct Case {
    std::string body;
    std::string type;
    std::string loc;
  };
  const Case cases[] = {
      {R"({"transcript": "hello"})", "list_type", R"(["body","transcript"])"},
      {R"({"transcript": [3]})", "model_type", R"(["body","transcript",0])"},
      {R"({"transcript": [{"text": "a", "track": "outbound"}, {"track": "inbound"}]})", "missing",
       R"(["body","transcript",1,"text"])"},
      {R"({"transcript": [{"text": "a", "track": "speaker"}]})", "literal_error",
       R"(["body","transcript",0,"track"])"},
      {R"({"transcript": [{"text": "a"}]})", "missing", R"(["body","transcript",0,"track"])"},
      {R"({"transcript": [{"text": 5, "track": "inbound"}]})", "string_type",
       R"(["body","transcript",0,"text"])"},
      {R"({"transcript": [{"text": "a", "track": "inbound", "timestamp": 12}]})", "string_type",
       R"(["body","transcript",0,"timestamp"])"},
      {R"({"duration": "long"})", "int_type", R"(["body","duration"])"},
      {R"({"language": 33})", "string_type", R"(["body","language"])"},
      {R"({"team_instructions": ["a"]})", "string_type", R"(["body","team_instructions"])"},
      // null is a value like any other: only "timestamp" takes it.
      {R"({"transcript": null})", "list_type", R"(["body","transcript"])"},
      {R"({"duration": null})", "int_type", R"(["body","duration"])"},
      {R"({"language": null})", "string_type", R"(["body","language"])"},
      {R"({"email_instructions": null})", "string_type", R"(["body","email_instructions"])"},
      {R"({"transcript": [{"text": null, "track": "inbound"}]})", "string_type",
       R"(["body","transcript",0,"text"])"},
      {R"({"transcript": [{"text": "a", "track": null}]})", "literal_error",
       R"(["body","transcript",0,"track"])"},
      {R"({"transcript": [null]})", "model_type", R"(["body","transcript",0])"},
      {R"([1, 2])", "model_attributes_type", R"(["body"])"},
      {R"({"transcript": )", "json_invalid", ""},
      {"", "missing", R"(["body"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    NoProxy n;
    auto a = analyze(n.llm, c.body);
    ASSERT_EQ(a.status, 422);
    const auto& first = a.body.at("detail").as_array().at(0).as_object();
    EXPECT_EQ(first.at("type"), json::value(c.type));
    if (!c.loc.empty()) {
      EXPECT_EQ(json::serialize(first.at("loc")), c.loc);
    }
  }
  // The literal's message names both tracks.
  NoProxy n;
  auto a = analyze(n.llm, R"({"transcript": [{"text": "a", "track": "agent"}]})");
  EXPECT_EQ(a.body.at("detail").as_array().at(0).at("msg"), "Input should be 'inbound' or 'outbound'");
}

TEST(AnalysisRequest, NullTimestampIsAbsentAndNullInputComesBackInTheAnswer) {
  auto r = read_ok(R"({"transcript": [{"text": "a", "track": "inbound", "timestamp": null}]})");
  ASSERT_EQ(r.transcript.size(), 1u);
  EXPECT_FALSE(r.transcript[0].timestamp.has_value());
  NoProxy n;
  auto a = analyze(n.llm, R"({"summary_instructions": null})");
  ASSERT_EQ(a.status, 422);
  EXPECT_EQ(json::serialize(a.body.at("detail").as_array().at(0)),
            R"({"type":"string_type","loc":["body","summary_instructions"],)"
            R"("msg":"Input should be a valid string","input":null})");
}

// JavaScript writes a lone surrogate as an escape ("\ud800"): the body is JSON, the text
// keeps it, and the text that goes to the model has "?" in its place.
TEST(AnalysisRequest, EscapedLoneSurrogatesAreReadAndReachTheModelAsQuestionMarks) {
  struct Case {
    std::string text_json;  // the segment's "text" as written in the body
    std::string to_model;   // the transcript line the model gets
  };
  const Case cases[] = {
      {R"("a\ud800b")", "[CUSTOMER] a?b"},
      {R"("\udfff")", "[CUSTOMER] ?"},
      {R"("x\udbff\ud800y")", "[CUSTOMER] x??y"},
      {R"("\ud83d\ude00 ok")", "[CUSTOMER] \xF0\x9F\x98\x80 ok"},  // a pair is one character
      {R"("\ud83d\u0041")", "[CUSTOMER] ?A"},
      {R"("\\ud800")", R"([CUSTOMER] \ud800)"},  // an escaped backslash, then plain letters
      {R"("\u00e9\ud800")", "[CUSTOMER] \xC3\xA9?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text_json);
    auto r = read_ok(R"({"transcript": [{"text": )" + c.text_json + R"(, "track": "inbound"}]})");
    ASSERT_EQ(r.transcript.size(), 1u);
    auto msgs = zeph::llm::deep_sanitize(
        an::messages(r, an::format_transcript(an::spoken_segments(r.transcript))));
    std::string user(msgs.at(1).at("content").as_string());
    EXPECT_NE(user.find("Transcript:\n" + c.to_model + "\n"), std::string::npos) << user;
  }
  // Elsewhere in the body too, and a decoding error after one is placed in the body as sent.
  auto r = read_ok(body_with({"hi"}, R"("team_instructions": "\udc00 team")"));
  auto system = zeph::llm::sanitize_utf8(an::system_message(r));
  EXPECT_EQ(system.substr(system.size() - 7), "\n? team");
  std::vector<std::string> locs;
  for (const std::string& lead : {std::string(R"(\ud800)"), std::string(R"(\u0041)")}) {
    NoProxy n;
    auto a = analyze(n.llm, R"({"language": ")" + lead + lead + R"(", "duration": x})");
    EXPECT_EQ(a.status, 422);
    locs.push_back(json::serialize(a.body.at("detail").as_array().at(0).at("loc")));
  }
  EXPECT_EQ(locs[0], locs[1]);
  // A refused value that holds one comes back as valid UTF-8.
  NoProxy n;
  auto a = analyze(n.llm, R"({"transcript": [{"text": "a", "track": "x\ud800"}]})");
  ASSERT_EQ(a.status, 422);
  EXPECT_EQ(a.body.at("detail").as_array().at(0).at("input"), json::value("x\xEF\xBF\xBD"));
}

// Blank means Unicode white space (a no-break space, an ideographic space ...), as does the
// trimming of the instruction fields.
TEST(AnalysisRequest, BlankAndTrimmingFollowUnicodeWhiteSpace) {
  const std::string nbsp = "\u00a0", ideographic = "\u3000", em = "\u2003", nel = "\u0085";
  NoProxy n;
  auto a = analyze(n.llm, body_with({nbsp, ideographic + em, nel + " \x1c"}));
  EXPECT_EQ(a.status, 400) << json::serialize(a.body);
  EXPECT_EQ(an::spoken_segments(read_ok(body_with({nbsp + "x"})).transcript).size(), 1u);

  auto r = read_ok(body_with({"Bonjour"}, R"("speech_instructions": "\u00a0Be brief.\u3000",
                                             "summary_instructions": "\u2028\u00a0",
                                             "team_instructions": "\u00a0\u205f")"));
  auto user = an::user_message(r, "[CUSTOMER] Bonjour");
  EXPECT_NE(user.find("Agent speech guidelines:\nBe brief.\n\n"), std::string::npos) << user;
  EXPECT_EQ(user.find("Summary guidelines:"), std::string::npos) << user;
  EXPECT_EQ(an::system_message(r).find("Team instructions"), std::string::npos);
  // A character that is not white space stays, also at the ends.
  r.team_instructions = "\u00a0\u200b team \u00a0";
  EXPECT_EQ(an::system_message(r).substr(an::system_message(r).size() - 8), "\u200b team");
}

TEST(AnalysisPrompt, LanguageLabels) {
  struct Case {
    std::string language;
    std::string label;
  };
  const Case cases[] = {
      {"fr", "French"},  {"en", "English"}, {"es", "Spanish"},      {"de", "German"},
      {"ar", "Arabic"},  {"it", "Italian"}, {"pt", "Portuguese"},   {"nl", "Dutch"},
      {"pt-BR", "Portuguese"}, {"EN-us", "English"}, {"xx", "French"}, {"", "French"},
      {"-en", "French"}, {"english", "French"}, {" en", "French"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    EXPECT_EQ(an::resolve_language_label(c.language), c.label);
  }
}

TEST(AnalysisPrompt, SystemMessageNamesTheLabelAndTheUserMessageRepeatsTheLanguageAsSent) {
  struct Case {
    std::string language_field;  // JSON member text, empty: none sent
    std::string label;
    std::string first_line;
  };
  const Case cases[] = {
      {"", "French", "Language: fr"},
      {R"("language": "pt-BR")", "Portuguese", "Language: pt-BR"},
      {R"("language": "xx")", "French", "Language: xx"},
      {R"("language": " En ")", "French", "Language:  En "},
      {R"("language": "")", "French", "Language: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language_field);
    auto r = read_ok(body_with({"hello"}, c.language_field));
    auto system = an::system_message(r);
    const std::string last_line = "Write every textual field (positive_points, negative_points, summary, "
                                  "customer_email, call_disposition) in " + c.label +
                                  ". This is the language of the call \u2014 match it strictly. If the call "
                                  "language is ambiguous or you are unsure, write in French.";
    EXPECT_EQ(system.substr(system.size() - last_line.size()), last_line);
    EXPECT_EQ(system.find("{language}"), std::string::npos);
    auto user = an::user_message(r, "T");
    EXPECT_EQ(user.substr(0, user.find('\n')), c.first_line);
  }
}

TEST(AnalysisPrompt, SystemPromptHasItsFifteenLines) {
  auto system = an::system_message(read_ok(body_with({"hello"})));
  std::vector<std::string> lines;
  for (std::size_t at = 0;;) {
    auto nl = system.find('\n', at);
    lines.push_back(system.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[1].front(), '{');
  EXPECT_EQ(lines[4].substr(0, 21), "  For both lists: eac");
  EXPECT_EQ(lines[8], "");
  EXPECT_EQ(lines[9], "Grounding rules (strict):");
  EXPECT_EQ(lines[13], "");
  EXPECT_NE(lines[6].find("no 'Dear \u2026' / 'To: \u2026' headers"), std::string::npos);
  EXPECT_NE(lines[0].find("object \u2014 no markdown, no prose outside the object \u2014 matching"),
            std::string::npos);
}

TEST(AnalysisPrompt, UserMessagePartsAndTeamInstructions) {
  // Blank guideline fields leave their parts out; the others are trimmed.
  auto r = read_ok(body_with({"Bonjour", "Oui"},
                             R"("duration": 42, "speech_instructions": "  Be brief.\n",
                                "summary_instructions": " \t ", "email_instructions": "Sign as Ana",
                                "team_instructions": "   ")"));
  auto transcript = an::format_transcript(an::spoken_segments(r.transcript));
  EXPECT_EQ(an::user_message(r, transcript),
            "Language: fr\n\nDuration (seconds): 42\n\nAgent speech guidelines:\nBe brief.\n\n"
            "Customer email guidelines:\nSign as Ana\n\nTranscript:\n[CUSTOMER] Bonjour\n[AGENT] Oui\n\n"
            "Return the JSON object as defined.");
  auto plain = an::system_message(r);
  EXPECT_EQ(plain.find("Team instructions"), std::string::npos);

  r.team_instructions = "\n  Always offer a callback.  \n";
  auto with_team = an::system_message(r);
  EXPECT_EQ(with_team,
            plain + "\n\nTeam instructions (apply to every call of this team, follow them when writing "
                    "every field):\nAlways offer a callback.");

  auto msgs = an::messages(r, transcript);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].at("role"), "system");
  EXPECT_EQ(msgs[0].at("content"), json::value(with_team));
  EXPECT_EQ(msgs[1].at("role"), "user");
}

TEST(AnalysisPrompt, TranscriptTextKeepsSpokenSegmentsUntrimmed) {
  auto r = read_ok(R"({"transcript": [
      {"text": "  Hello ", "track": "inbound"}, {"text": " ", "track": "outbound"},
      {"text": "Hi, how can I help?", "track": "outbound"}, {"text": "line\nbreak", "track": "inbound"}]})");
  EXPECT_EQ(an::format_transcript(an::spoken_segments(r.transcript)),
            "[CUSTOMER]   Hello \n[AGENT] Hi, how can I help?\n[CUSTOMER] line\nbreak");
}

TEST(AnalysisReply, JsonObjectIsFoundInFencesAndProse) {
  struct Case {
    std::string name;
    std::optional<std::string> reply;
    std::string object;  // compact JSON, empty when it must fail
    std::string reason;  // the failure, when it must fail with this exact text
  };
  const std::string none = "no JSON object in LLM response";
  const Case cases[] = {
      {"plain", R"({"summary": "s"})", R"({"summary":"s"})", ""},
      {"blanks around", "\n  {\"a\": 1}  \n", R"({"a":1})", ""},
      {"fenced json", "```json\n{\"a\": [1, 2]}\n```", R"({"a":[1,2]})", ""},
      {"fenced, no tag", "```\n{\"a\": 1}\n```\n", R"({"a":1})", ""},
      {"fenced, inner backticks", "```json\n{\"a\": \"x```y\"}\n```", R"({"a":"x```y"})", ""},
      {"fence without line feed", "```{\"a\": 1}```", R"({"a":1})", ""},
      {"prose before", "Here is the analysis: {\"a\": true}", R"({"a":true})", ""},
      {"text after the object ignored", "{\"a\": 1} and then {\"b\": 2}", R"({"a":1})", ""},
      {"garbage after the object ignored", "{\"a\": {\"b\": []}}}}} ]] trailing", R"({"a":{"b":[]}})", ""},
      {"fenced with prose after", "```json\n{\"a\": 1}\n```\nHope this helps!", R"({"a":1})", ""},
      // The reply is trimmed of Unicode white space: the fence is seen, and its first line
      // (which holds a brace here) dropped.
      {"fence after a no-break space", "\u00a0```{json}\n{\"a\": 1}\n```\u3000", R"({"a":1})", ""},
      {"only Unicode blanks", "\u00a0\u2003\u3000", "", none},
      {"empty", "", "", none},
      {"absent", std::nullopt, "", none},
      {"blank", " \n\t ", "", none},
      {"no brace", "I cannot analyse this call.", "", none},
      {"only a list", "[1, 2, 3]", "", none},
      {"undecodable", "{\"a\": 1,}", "", ""},
      {"cut short", "{\"a\": \"unfinished", "", ""},
      {"brace in prose", "Sure {not json}", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = zeph::llm::extract_json_object(c.reply ? std::optional<std::string_view>(*c.reply)
                                                    : std::nullopt);
    if (!c.object.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(json::serialize(r.value()), c.object);
    } else {
      ASSERT_FALSE(r.ok());
      if (!c.reason.empty()) {
        EXPECT_EQ(r.error(), c.reason);
      } else {
        EXPECT_NE(r.error(), none);
        EXPECT_FALSE(r.error().empty());
      }
    }
  }
}

TEST(AnalysisReply, AnswerFieldsFallBackToTheirDefaults) {
  struct Case {
    std::string data;
    std::string answer;
  };
  const Case cases[] = {
      {R"({})",
       R"({"positive_points":[],"negative_points":[],"summary":"","customer_email":null,"call_disposition":null})"},
      {R"({"positive_points": "Was polite", "negative_points": ["Too fast", 3, null, "Interrupted", {"x": 1}]})",
       R"({"positive_points":[],"negative_points":["Too fast","Interrupted"],"summary":"","customer_email":null,"call_disposition":null})"},
      {R"({"customer_email": "  \n ", "call_disposition": ""})",
       R"({"positive_points":[],"negative_points":[],"summary":"","customer_email":null,"call_disposition":""})"},
      {R"({"customer_email": "\u00a0\u3000\n"})",
       R"({"positive_points":[],"negative_points":[],"summary":"","customer_email":null,"call_disposition":null})"},
      {R"({"customer_email": " Hello,\nthanks. ", "call_disposition": "resolved"})",
       R"({"positive_points":[],"negative_points":[],"summary":"","customer_email":" Hello,\nthanks. ","call_disposition":"resolved"})"},
      {R"({"customer_email": 12, "call_disposition": false})",
       R"({"positive_points":[],"negative_points":[],"summary":"","customer_email":null,"call_disposition":null})"},
      {R"({"call_disposition": null, "customer_email": null})",
       R"({"positive_points":[],"negative_points":[],"summary":"","customer_email":null,"call_disposition":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(json::serialize(an::build_answer(json::parse(c.data).as_object())), c.answer);
  }
}

TEST(AnalysisReply, SummaryRules) {
  struct Case {
    std::string value;  // JSON text of "summary", empty: absent
    std::string summary;
  };
  const Case cases[] = {
      {"", ""},          {"null", ""},          {"false", ""},        {"0", ""},
      {"0.0", ""},       {R"("")", ""},         {"[]", ""},           {"{}", ""},
      {R"("  A call. ")", "  A call. "},        {"12", "12"},         {"true", "true"},
      {R"(["a", 1])", R"(["a",1])"},            {R"({"k": "v"})", R"({"k":"v"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string data = c.value.empty() ? "{}" : R"({"summary": )" + c.value + "}";
    auto answer = an::build_answer(json::parse(data).as_object());
    EXPECT_EQ(answer.at("summary"), json::value(c.summary));
  }
}

}  // namespace
