#include "zeph/senses/dictation_message.h"

#include <boost/json/parse.hpp>

namespace zeph::senses {
namespace json = boost::json;

DictationMessage parse_dictation_message(std::string_view text) {
  boost::system::error_code ec;
  json::value outer = json::parse(text, ec);
  if (ec) return DictationSkip{};
  if (!outer.is_object()) return DictationMalformed{"message is not a JSON object"};
  const json::object& o = outer.as_object();
  const json::value* type = o.if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "application") return DictationSkip{};
  const json::value* data = o.if_contains("data");
  if (!data || !data->is_string()) return DictationSkip{};
  const json::string& data_text = data->get_string();
  json::value inner = json::parse(std::string_view(data_text.data(), data_text.size()), ec);
  if (ec) return DictationSkip{};
  if (!inner.is_object()) return DictationMalformed{"message data is not a JSON object"};
  const json::object& i = inner.as_object();
  const json::value* inner_type = i.if_contains("type");
  if (!inner_type || !inner_type->is_string() || inner_type->get_string() != "text")
    return DictationSkip{};
  DictationText out;
  if (const json::value* buffer = i.if_contains("buffer"); buffer && !buffer->is_null()) {
    if (!buffer->is_string()) return DictationSkip{};  // a transcript is a text or nothing
    out.text = std::string(buffer->get_string());
  }
  if (const json::value* status = i.if_contains("status"); status && status->is_string())
    out.status = std::string(status->get_string());
  return out;
}

}  // namespace zeph::senses
