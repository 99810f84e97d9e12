// The JSON of the page's messages, read the way the page writes it.
//
// The page writes its messages with JSON.stringify, which writes a UTF-16 surrogate that is not
// half of a pair as its escape ("\udc00"). Such an escape names no character; it is read as
// U+FFFD, as the page's own text functions show it, so a message holding one is still read.
#pragma once

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

namespace norvu::shell {

// The text with every \u escape of an unpaired surrogate replaced by \ufffd; text without one
// comes back unchanged. Only escapes change: a backslash that is itself escaped starts none.
std::string pair_surrogate_escapes(std::string_view json_text);

// Parses one message of the page; ec is set when it is not JSON.
boost::json::value parse_page_json(std::string_view json_text, boost::system::error_code& ec);

}  // namespace norvu::shell
