// POST "/api/phone/analyze": the analysis of a finished call by a language model, through
// the service's language-model client. The pieces of the analysis (request record, prompt,
// transcript text, language label, answer record) are free functions for the tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeph/http/request.h"
#include "zeph/llm/llm_client.h"

namespace zeph {
struct App;
namespace routers {

void register_phone_analyze(App& app);
// The seams of the language-model client, bound to the App's components.
llm::TuvrenAccess tuvren_access(App& app);

namespace analyze {

struct AnalyzeTranscriptSegment {
  std::string text;
  std::string track;  // "inbound" (the customer) or "outbound" (the agent)
  std::optional<std::string> timestamp;
};

struct PhoneAnalyzeRequest {
  std::vector<AnalyzeTranscriptSegment> transcript;
  long long duration = 0;
  std::string language = "fr";
  std::string speech_instructions;
  std::string summary_instructions;
  std::string email_instructions;
  std::string team_instructions;
};

inline constexpr const char* kModel = "gpt-5.4-mini";
inline constexpr double kTemperature = 0.2;
inline constexpr int kMaxTokens = 1500;

// How the body is read: null fits only "timestamp", and a text may hold a lone surrogate
// (which the model client turns into "?").
inline constexpr http::Validator::Rules kRequestRules{.null_is_a_value = true,
                                                      .lone_surrogates = true};
// The body as the record; failures are recorded in `v` (the 422 answer), a Validator made
// with kRequestRules.
std::optional<PhoneAnalyzeRequest> read_request(const http::Request& req, http::Validator& v);
// "French" for an empty or unknown code; the code is the text up to its first "-".
std::string resolve_language_label(std::string_view language);
// "[AGENT] text" / "[CUSTOMER] text", one line per segment.
std::string format_transcript(const std::vector<AnalyzeTranscriptSegment>& segments);
// The segments whose text is not blank (Unicode white space counts as blank).
std::vector<AnalyzeTranscriptSegment> spoken_segments(
    const std::vector<AnalyzeTranscriptSegment>& segments);
std::string system_message(const PhoneAnalyzeRequest& request);
std::string user_message(const PhoneAnalyzeRequest& request, std::string_view transcript_text);
// [{"role": "system", ...}, {"role": "user", ...}]
boost::json::array messages(const PhoneAnalyzeRequest& request,
                            std::string_view transcript_text);
// The text items of a list field of the model's answer (none when it is not a list).
boost::json::array list_strs(const boost::json::object& data, std::string_view key);
// PhoneAnalyzeResponse from the model's answer; wrongly typed fields take their defaults.
boost::json::object build_answer(const boost::json::object& data);

}  // namespace analyze

// The route's handler, with the language-model client it uses.
boost::asio::awaitable<http::Response> phone_analyze(http::Request& req,
                                                     llm::LlmClientCache& llm);

}  // namespace routers
}  // namespace zeph
