// JSON text helpers over Boost.JSON: compact output, and output with every character beyond
// ASCII written as a \u escape (the store's form).
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace zeph {

// Compact JSON text. A number that is not finite (the parser reads 1e999999 as infinity) has
// no JSON form: it is written as null, so that the text is always valid JSON.
std::string json_compact(const boost::json::value& v);
std::string json_ascii(const boost::json::value& v);
// Rewrites UTF-8 text (already JSON) so that every non-ASCII character is a \u escape;
// invalid sequences become \ufffd.
std::string ascii_escape_json(std::string_view json_text);

}  // namespace zeph
