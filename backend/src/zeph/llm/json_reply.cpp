#include "zeph/llm/json_reply.h"

#include <boost/json/stream_parser.hpp>

#include "zeph/base/text.h"

namespace zeph::llm {
namespace json = boost::json;

Result<json::object> extract_json_object(std::optional<std::string_view> reply) {
  std::string_view text = trim_unicode(reply.value_or(std::string_view()));
  static constexpr std::string_view kFence = "```";
  if (text.substr(0, kFence.size()) == kFence) {
    auto newline = text.find('\n');
    if (newline != std::string_view::npos) text.remove_prefix(newline + 1);
    auto last = text.rfind(kFence);
    if (last != std::string_view::npos) text = text.substr(0, last);
    text = trim_unicode(text);
  }
  auto brace = text.find('{');
  if (brace == std::string_view::npos) {
    return Result<json::object>::failure("no JSON object in LLM response");
  }
  text.remove_prefix(brace);

  // One value only: write_some stops at its end and leaves the rest unread.
  json::stream_parser parser;
  boost::system::error_code ec;
  parser.write_some(text.data(), text.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);  // the text ended inside the value
  if (ec) return Result<json::object>::failure(ec.message());
  json::value v = parser.release();
  return std::move(v.as_object());  // it began with "{"
}

}  // namespace zeph::llm
