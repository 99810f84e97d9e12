// The JSON object in a language model's reply: the reply may come wrapped in a fenced code
// block or with prose before the object and after it.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string_view>

#include "zeph/base/result.h"

namespace zeph::llm {

// Trims the reply; when it begins with three backticks, drops its first line and cuts at the
// last remaining three backticks; then decodes one JSON value at the first "{" and ignores
// whatever follows it. Fails with "no JSON object in LLM response" when there is no "{", or
// with the decoder's message when the value there does not decode. An absent reply counts
// as empty.
Result<boost::json::object> extract_json_object(std::optional<std::string_view> reply);

}  // namespace zeph::llm
