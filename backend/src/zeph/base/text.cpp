#include "zeph/base/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace zeph {

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 ||
         cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The byte length of the white space character that begins `s`, or 0.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) < 0x80) return is_unicode_space(b(0)) ? 1 : 0;
  if (b(0) == 0xC2 && s.size() >= 2) return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;
  if ((b(0) == 0xE1 || b(0) == 0xE2 || b(0) == 0xE3) && s.size() >= 3 &&
      (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    char32_t cp = (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return is_unicode_space(cp) ? 3 : 0;
  }
  return 0;
}

// The byte length of the white space character that ends `s`, or 0.
std::size_t space_at_back(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (space_at_front(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

bool blank_unicode(std::string_view s) { return trim_unicode(s).empty(); }

std::optional<bool> parse_bool_text(std::string_view raw) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "true", "yes", "on", "t", "y"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "false", "no", "off", "f", "n"};
  auto v = to_lower(trim(raw));
  if (std::find(kTrue.begin(), kTrue.end(), v) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), v) != kFalse.end()) return false;
  return std::nullopt;
}

std::optional<std::int64_t> parse_int_text(std::string_view raw) {
  auto v = trim(raw);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

std::string valid_utf8(std::string_view s) {
  return replace_invalid_utf8(s, "\xEF\xBF\xBD", /*surrogates_whole=*/false);
}

std::string replace_invalid_utf8(std::string_view s, std::string_view replacement,
                                 bool surrogates_whole) {
  auto continuation = [&](std::size_t at) {
    return at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80                 ? 1
                      : c >= 0xC2 && c <= 0xDF ? 2
                      : c >= 0xE0 && c <= 0xEF ? 3
                      : c >= 0xF0 && c <= 0xF4 ? 4
                                               : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      // The second byte's range excludes overlong forms, surrogates and code points past
      // U+10FFFF.
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1 && c == 0xE0) lo = 0xA0;
      if (k == 1 && c == 0xED) hi = 0x9F;
      if (k == 1 && c == 0xF0) lo = 0x90;
      if (k == 1 && c == 0xF4) hi = 0x8F;
      ok = cc >= lo && cc <= hi;
    }
    if (!ok && surrogates_whole && c == 0xED && i + 2 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) >= 0xA0 && continuation(i + 1) &&
        continuation(i + 2)) {
      out += replacement;
      i += 3;
      continue;
    }
    if (!ok) {
      out += replacement;
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  std::size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

}  // namespace zeph
