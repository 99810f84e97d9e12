#include "zeph/routers/phone_analyze.h"

#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <utility>

#include "zeph/app/app.h"
#include "zeph/base/log.h"
#include "zeph/base/text.h"
#include "zeph/llm/json_reply.h"

namespace zeph::routers {
namespace asio = boost::asio;
namespace json = boost::json;
using http::Request;
using http::Response;
using http::Status;

namespace analyze {
namespace {

// The system prompt; "{language}" stands for the language label.
constexpr std::string_view kSystemPrompt = R"PROMPT(You are a phone-call quality analyst. You receive a two-track transcript (inbound = customer, outbound = agent) and must produce a structured JSON analysis. Respond with a single JSON object — no markdown, no prose outside the object — matching exactly this schema:
{"positive_points": string[], "negative_points": string[], "summary": string, "customer_email": string | null, "call_disposition": string | null}
- positive_points: what the agent clearly did well, 0 to 3 bullets.
- negative_points: what the agent clearly should improve, 0 to 3 bullets.
  For both lists: each bullet is one short sentence (max ~15 words) tied to a specific moment of the call. Only include points that genuinely stand out; never pad the list, never state generic advice or the obvious (e.g. 'was polite', 'could be more empathetic') without concrete evidence from the transcript. Short or uneventful calls usually deserve an empty list or a single bullet. An empty list is a perfectly good answer.
- summary: 1-3 short sentences, only what actually happened in the call.
- customer_email: a draft of the email body the agent could send to the customer as a follow-up. Plain text only — no 'Subject:' line, no recipient line, no 'Dear …' / 'To: …' headers. Just the message body, ready to paste into a draft. Follow any provided email guidelines for tone, signature, and structure. Return null only if there is genuinely nothing to write (e.g. the call was empty or had no actionable content).
- call_disposition: short label for the outcome (e.g. 'resolved', 'callback_scheduled', 'unresolved', 'not_interested'), or null if unclear.

Grounding rules (strict):
- Use ONLY information stated in the transcript or in the guidelines provided below. Never use outside knowledge, and never invent or guess anything.
- Never write a phone number, postal address, email address, website, opening hours, date, amount, reference or file number, or person's name unless it was explicitly said in the call or given in the guidelines. This includes the contact details of any organization or administration.
- If a useful detail was not given, leave it out. Do not add placeholders such as '[number]' and do not suggest where to find it.

Write every textual field (positive_points, negative_points, summary, customer_email, call_disposition) in {language}. This is the language of the call — match it strictly. If the call language is ambiguous or you are unsure, write in French.)PROMPT";

constexpr std::string_view kTeamInstructionsHeading =
    "Team instructions (apply to every call of this team, follow them when writing every "
    "field):";

struct LanguageName {
  std::string_view code;
  std::string_view label;
};
constexpr std::array<LanguageName, 8> kLanguageNames = {{
    {"fr", "French"},
    {"en", "English"},
    {"es", "Spanish"},
    {"de", "German"},
    {"ar", "Arabic"},
    {"it", "Italian"},
    {"pt", "Portuguese"},
    {"nl", "Dutch"},
}};

bool blank(std::string_view s) { return blank_unicode(s); }

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// Python-like truthiness of a JSON value: null, false, zero and empty texts, lists and
// objects are false.
bool truthy(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return v.get_bool();
    case json::kind::int64: return v.get_int64() != 0;
    case json::kind::uint64: return v.get_uint64() != 0;
    case json::kind::double_: return v.get_double() != 0.0;
    case json::kind::string: return !v.get_string().empty();
    case json::kind::array: return !v.get_array().empty();
    case json::kind::object: return !v.get_object().empty();
  }
  return false;
}

}  // namespace

std::optional<PhoneAnalyzeRequest> read_request(const Request& req, http::Validator& v) {
  auto body = v.body_object(req);
  if (!body) return std::nullopt;
  PhoneAnalyzeRequest out;
  if (auto list = v.field_list(*body, "transcript")) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      json::array at{"body", "transcript", i};
      auto item = v.item_object((*list)[i], "AnalyzeTranscriptSegment", at);
      if (!item) continue;
      AnalyzeTranscriptSegment seg;
      auto text = v.field_text(*item, "text", /*required=*/true, at);
      auto track = v.field_choice(*item, "track", {"inbound", "outbound"}, /*required=*/true, at);
      seg.timestamp = v.field_text_or_null(*item, "timestamp", at);
      if (text && track) {
        seg.text = std::move(*text);
        seg.track = std::move(*track);
        out.transcript.push_back(std::move(seg));
      }
    }
  }
  if (auto d = v.field_int(*body, "duration")) out.duration = *d;
  auto text_field = [&](std::string_view key, std::string& target) {
    if (auto t = v.field_text(*body, key)) target = std::move(*t);
  };
  text_field("language", out.language);
  text_field("speech_instructions", out.speech_instructions);
  text_field("summary_instructions", out.summary_instructions);
  text_field("email_instructions", out.email_instructions);
  text_field("team_instructions", out.team_instructions);
  if (!v.ok()) return std::nullopt;
  return out;
}

std::string resolve_language_label(std::string_view language) {
  std::string code = to_lower(language.substr(0, language.find('-')));
  for (const auto& entry : kLanguageNames)
    if (entry.code == code) return std::string(entry.label);
  return "French";
}

std::string format_transcript(const std::vector<AnalyzeTranscriptSegment>& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '\n';
    out += segments[i].track == "outbound" ? "[AGENT] " : "[CUSTOMER] ";
    out += segments[i].text;
  }
  return out;
}

std::vector<AnalyzeTranscriptSegment> spoken_segments(
    const std::vector<AnalyzeTranscriptSegment>& segments) {
  std::vector<AnalyzeTranscriptSegment> out;
  for (const auto& s : segments)
    if (!blank(s.text)) out.push_back(s);
  return out;
}

std::string system_message(const PhoneAnalyzeRequest& request) {
  std::string out = replace_all(std::string(kSystemPrompt), "{language}",
                                resolve_language_label(request.language));
  if (!blank(request.team_instructions)) {
    out += "\n\n";
    out += kTeamInstructionsHeading;
    out += '\n';
    out += trim_unicode(request.team_instructions);
  }
  return out;
}

std::string user_message(const PhoneAnalyzeRequest& request, std::string_view transcript_text) {
  std::vector<std::string> parts;
  parts.push_back("Language: " + request.language);
  parts.push_back("Duration (seconds): " + std::to_string(request.duration));
  auto guideline = [&](std::string_view heading, std::string_view text) {
    if (!blank(text)) parts.push_back(std::string(heading) + "\n" + std::string(trim_unicode(text)));
  };
  guideline("Agent speech guidelines:", request.speech_instructions);
  guideline("Summary guidelines:", request.summary_instructions);
  guideline("Customer email guidelines:", request.email_instructions);
  parts.push_back("Transcript:\n" + std::string(transcript_text));
  parts.push_back("Return the JSON object as defined.");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  return out;
}

json::array messages(const PhoneAnalyzeRequest& request, std::string_view transcript_text) {
  json::array out;
  out.push_back(json::object{{"role", "system"}, {"content", system_message(request)}});
  out.push_back(
      json::object{{"role", "user"}, {"content", user_message(request, transcript_text)}});
  return out;
}

json::array list_strs(const json::object& data, std::string_view key) {
  json::array out;
  const json::value* v = data.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : v->get_array())
    if (item.is_string()) out.push_back(item);
  return out;
}

json::object build_answer(const json::object& data) {
  json::object out;
  out["positive_points"] = list_strs(data, "positive_points");
  out["negative_points"] = list_strs(data, "negative_points");

  const json::value* summary = data.if_contains("summary");
  if (!summary || !truthy(*summary))
    out["summary"] = "";
  else if (summary->is_string())
    out["summary"] = summary->get_string();
  else
    out["summary"] = json::serialize(*summary);

  const json::value* email = data.if_contains("customer_email");
  out["customer_email"] = email && email->is_string() && !blank(email->get_string())
                              ? *email
                              : json::value(nullptr);
  const json::value* disposition = data.if_contains("call_disposition");
  out["call_disposition"] =
      disposition && disposition->is_string() ? *disposition : json::value(nullptr);
  return out;
}

}  // namespace analyze

asio::awaitable<Response> phone_analyze(Request& req, llm::LlmClientCache& llm) {
  http::Validator v(analyze::kRequestRules);
  auto request = analyze::read_request(req, v);
  if (!request) co_return v.response();

  auto segments = analyze::spoken_segments(request->transcript);
  if (segments.empty()) co_return Response::error(Status::bad_request, "transcript required");
  std::string transcript_text = analyze::format_transcript(segments);
  json::array messages = analyze::messages(*request, transcript_text);

  auto reply = co_await llm.complete(analyze::kModel, std::move(messages), analyze::kTemperature,
                                     analyze::kMaxTokens);
  if (!reply) {
    SPDLOG_ERROR("phone analyze LLM call failed\n{}LLMCallError: {}", current_trace(1),
                 reply.error());
    co_return Response::error(Status::internal_server_error, "LLM call failed: " + reply.error());
  }
  auto data = llm::extract_json_object(std::string_view(reply.value()));
  if (!data) {
    co_return Response::error(Status::bad_gateway, "bad LLM response: " + data.error());
  }
  co_return Response::json(analyze::build_answer(data.value()));
}

llm::TuvrenAccess tuvren_access(App& app) {
  llm::TuvrenAccess access;
  access.is_signed_in = [&app] { return app.auth().is_authenticated(); };
  access.cached_org_id = [&app] { return app.norvu().cached_org_id(); };
  access.supabase_token = [&app] { return app.auth().ensure_supabase_token(); };
  access.backend_url = [&app] { return app.settings.NORVU_BACKEND_URL; };
  return access;
}

void register_phone_analyze(App& app) {
  http::RouteOptions options;
  options.body_limit = 8 * 1024 * 1024;  // the transcript of a long call
  app.router.add({"POST"}, "/api/phone/analyze",
                 [&app](Request& r) { return phone_analyze(r, app.llm()); }, options);
}

}  // namespace zeph::routers
