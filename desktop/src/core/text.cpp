#include "core/text.h"

#include <glib.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <cstdio>

namespace norvu::core {

namespace fs = std::filesystem;

namespace {

bool is_valid_utf8_impl(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(bytes, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  return text.size() < static_cast<std::size_t>(INT32_MAX) && is_valid_utf8_impl(text);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* next = nullptr;
    // One valid UTF-8 character, or a stray byte.
    gunichar c = *p == 0 ? 0 : g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(*p));
      out += buf;
      ++p;
      continue;
    }
    next = (c == 0) ? p + 1 : g_utf8_next_char(p);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || !g_unichar_isprint(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.append(p, next);
        }
    }
    p = next;
  }
  out += '"';
  return out;
}

std::string quoted(const fs::path& path) { return quoted(std::string_view(path.native())); }

}  // namespace norvu::core
