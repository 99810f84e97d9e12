#include "core/log.h"

#include <unistd.h>

#include <string>

namespace norvu::core {

void eprintln(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  // One write unless the system takes only part of it; the rest follows.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace norvu::core

namespace norvu::core {

std::string log_safe(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    const auto next = [&](std::size_t k) {
      return i + k < value.size() ? static_cast<unsigned char>(value[i + k]) : 0;
    };
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      // U+0080 to U+009F (NEL, U+0085, ends a line for some readers).
      out += "\\u00";
      out += kHex[next(1) >> 4];
      out += kHex[next(1) & 0xF];
      i += 1;
    } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      out += next(2) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string log_line(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    const std::size_t at = pattern.find("{}", pos);
    if (at == std::string_view::npos || value == values.end()) break;
    out.append(pattern.substr(pos, at - pos));
    out += log_safe(*value++);
    pos = at + 2;
  }
  out.append(pattern.substr(pos));
  return out;
}

}  // namespace norvu::core
