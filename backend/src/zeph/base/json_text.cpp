#include "zeph/base/json_text.h"

#include <boost/json/serialize.hpp>

#include <cmath>
#include <cstdio>

namespace zeph {

namespace {
bool has_non_finite(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      return !std::isfinite(v.get_double());
    case boost::json::kind::array:
      for (auto& item : v.get_array())
        if (has_non_finite(item)) return true;
      return false;
    case boost::json::kind::object:
      for (auto& item : v.get_object())
        if (has_non_finite(item.value())) return true;
      return false;
    default:
      return false;
  }
}

void null_non_finite(boost::json::value& v) {
  if (v.is_double() && !std::isfinite(v.get_double())) {
    v = nullptr;
  } else if (v.is_array()) {
    for (auto& item : v.get_array()) null_non_finite(item);
  } else if (v.is_object()) {
    for (auto& item : v.get_object()) null_non_finite(item.value());
  }
}
}  // namespace

std::string json_compact(const boost::json::value& v) {
  if (!has_non_finite(v)) return boost::json::serialize(v);
  boost::json::value copy = v;
  null_non_finite(copy);
  return boost::json::serialize(copy);
}

std::string json_ascii(const boost::json::value& v) { return ascii_escape_json(json_compact(v)); }

namespace {
void put_u(std::string& out, unsigned cp) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", cp);
  out += buf;
}
}  // namespace

std::string ascii_escape_json(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    unsigned cp = 0;
    bool ok = len > 0 && i + len <= s.size() && c < 0xF5;
    if (ok) {
      cp = c & (0x7F >> len);
      for (int k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
      static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    }
    if (!ok) {
      put_u(out, 0xFFFD);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put_u(out, 0xD800 + (cp >> 10));
      put_u(out, 0xDC00 + (cp & 0x3FF));
    } else {
      put_u(out, cp);
    }
    i += static_cast<std::size_t>(len);
  }
  return out;
}

}  // namespace zeph
