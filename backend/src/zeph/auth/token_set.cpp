#include "zeph/auth/token_set.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace zeph::auth {

namespace {

// How one field is kept in its row.
enum class Kind { protected_text, plain_text, seconds };

struct Row {
  const char* key;
  Kind kind;
  std::string TokenSet::*text = nullptr;
  double TokenSet::*number = nullptr;
  bool hosted = false;
};

// The row mapping, in the rows' order.
const Row kRows[] = {
    {kTokenRowKeys[0], Kind::protected_text, &TokenSet::access_token},
    {kTokenRowKeys[1], Kind::protected_text, &TokenSet::refresh_token},
    {kTokenRowKeys[2], Kind::seconds, nullptr, &TokenSet::expires_at},
    {kTokenRowKeys[3], Kind::plain_text, &TokenSet::user_id},
    {kTokenRowKeys[4], Kind::plain_text, &TokenSet::username},
    {kTokenRowKeys[5], Kind::plain_text, &TokenSet::email},
    {kTokenRowKeys[6], Kind::protected_text, &TokenSet::supabase_access_token, nullptr, true},
    {kTokenRowKeys[7], Kind::protected_text, &TokenSet::supabase_refresh_token, nullptr, true},
    {kTokenRowKeys[8], Kind::seconds, nullptr, &TokenSet::supabase_expires_at, true},
};
static_assert(std::size(kRows) == std::size(kTokenRowKeys));

double parse_seconds(const std::string& s) {
  double v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || ptr != end || !std::isfinite(v)) return 0;
  return v;
}

}  // namespace

void TokenSet::clear_hosted() {
  for (const auto& row : kRows) {
    if (!row.hosted) continue;
    if (row.text) (this->*row.text).clear();
    if (row.number) this->*row.number = 0;
  }
}

const std::vector<std::string>& token_row_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& row : kRows) out.emplace_back(row.key);
    return out;
  }();
  return keys;
}

const std::vector<std::string>& hosted_token_row_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& row : kRows)
      if (row.hosted) out.emplace_back(row.key);
    return out;
  }();
  return keys;
}

std::optional<Rows> token_rows(const TokenSet& tokens, TokenProtector& protector, std::string* error) {
  Rows rows;
  for (const auto& row : kRows) {
    switch (row.kind) {
      case Kind::protected_text: {
        auto sealed = protector.protect(tokens.*row.text, error);
        if (!sealed) return std::nullopt;
        rows.emplace_back(row.key, std::move(*sealed));
        break;
      }
      case Kind::plain_text:
        rows.emplace_back(row.key, tokens.*row.text);
        break;
      case Kind::seconds:
        rows.emplace_back(row.key, seconds_text(tokens.*row.number));
        break;
    }
  }
  return rows;
}

TokenSet tokens_from_rows(const std::map<std::string, std::string>& rows, TokenProtector& protector) {
  TokenSet tokens;
  for (const auto& row : kRows) {
    auto it = rows.find(row.key);
    const std::string value = it == rows.end() ? std::string() : it->second;
    switch (row.kind) {
      case Kind::protected_text:
        tokens.*row.text = protector.unprotect(value);
        break;
      case Kind::plain_text:
        tokens.*row.text = value;
        break;
      case Kind::seconds:
        tokens.*row.number = parse_seconds(value);
        break;
    }
  }
  return tokens;
}

std::string seconds_text(double v) {
  if (!std::isfinite(v)) v = 0;
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace zeph::auth
