#include "shell/page_json.h"

#include <boost/json/parse.hpp>

#include <optional>

namespace norvu::shell {
namespace {

// The code unit of the \uXXXX escape at text[at] (the backslash), if there is one.
std::optional<unsigned> unit_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string pair_surrogate_escapes(std::string_view text) {
  std::string out;
  std::size_t copied = 0;  // text before this is in out already (once out is used)
  bool changed = false;
  for (std::size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at)) {
    const auto unit = unit_at(text, at);
    if (!unit) {
      at += 2;  // an escape of another kind: the escaped character starts nothing
      continue;
    }
    if (is_high(*unit)) {
      const auto next = unit_at(text, at + 6);
      if (next && is_low(*next)) {
        at += 12;
        continue;
      }
    } else if (!is_low(*unit)) {
      at += 6;
      continue;
    }
    if (!changed) out.reserve(text.size());
    changed = true;
    out.append(text.substr(copied, at - copied)).append("\\ufffd");
    at += 6;
    copied = at;
  }
  if (!changed) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

boost::json::value parse_page_json(std::string_view json_text, boost::system::error_code& ec) {
  boost::json::value value = boost::json::parse(json_text, ec);
  // Only a text that failed can hold an unpaired escape: the parser refuses every one.
  if (!ec || json_text.find("\\u") == std::string_view::npos) return value;
  std::string paired = pair_surrogate_escapes(json_text);
  if (paired.size() == json_text.size() && paired == json_text) return value;
  ec.clear();
  return boost::json::parse(paired, ec);
}

}  // namespace norvu::shell
