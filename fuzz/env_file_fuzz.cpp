// Fuzz target: the desktop program's upkeep of the user env file (backend/env_file.h).
//
// Input: a user env file; when it holds a NUL byte, the text before it is the template and
// the text after it the user file, else the template is the bundled one's shape below. Both go
// through parse_env_text, the template through first_launch_env_text and both through
// merge_user_env_text.
//
// Checks: a parsed key holds no line break, no "=" and no white space at its start, and a
// value none at its end (for UTF-8 text); the first-launch text reads back as the template;
// after a merge every template key is there, managed keys with a template value have it, empty
// user values the template has a value for are filled, every other key keeps the user's value,
// and a second merge changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/env_file.h"

namespace {

using norvu::backend::EnvMap;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

constexpr std::string_view kTemplate =
    "NORVU_CLIENT_ID=norvu-phone-desktop\n"
    "NORVU_OAUTH_URL=https://web.invalid\n"
    "NORVU_BACKEND_URL=https://api.invalid\n"
    "NORVU_SUPABASE_URL=https://db.invalid\n"
    "NORVU_SUPABASE_ANON_KEY=anon\n"
    "NORVU_PHONE_DEV_MODE=false\n"
    "NORVU_LOG_LEVEL=INFO\n"
    "NORVU_PHONE_PORT=\n";

bool blank_at(std::string_view s, bool front) {
  if (s.empty()) return false;
  const unsigned char c = front ? s.front() : s.back();
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

EnvMap parsed(std::string_view text) {
  EnvMap map = norvu::backend::parse_env_text(text);
  const bool utf8 = norvu::backend::is_valid_utf8(text);
  for (const auto& [key, value] : map) {
    if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos)
      fail("a line break in a pair", key);
    if (key.find('=') != std::string::npos) fail("a key holding '='", key);
    if (!key.empty() && key.front() == '#') fail("a comment read as a pair", key);
    if (utf8 && (blank_at(key, true) || blank_at(value, false))) fail("an untrimmed pair", key);
  }
  return map;
}

const std::string* find(const EnvMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view tmpl_text =
      nul == std::string_view::npos ? kTemplate : input.substr(0, nul);
  const std::string_view user_text = nul == std::string_view::npos ? input : input.substr(nul + 1);

  const EnvMap tmpl = parsed(tmpl_text);
  const EnvMap user = parsed(user_text);
  // The upkeep reads both files only when they are UTF-8.
  if (!norvu::backend::is_valid_utf8(tmpl_text) || !norvu::backend::is_valid_utf8(user_text))
    return 0;
  if (parsed(norvu::backend::first_launch_env_text(tmpl)) != tmpl)
    fail("the first-launch text reads back otherwise", tmpl_text);

  const std::string merged = norvu::backend::merge_user_env_text(tmpl, user_text);
  const EnvMap after = parsed(merged);
  for (const auto& [key, tvalue] : tmpl) {
    const std::string* now = find(after, key);
    if (!now) fail("a template key missing after the merge", key);
    const std::string* before = find(user, key);
    const bool forced = norvu::backend::is_managed_env_key(key) && !tvalue.empty();
    const bool filled = !before || (before->empty() && !tvalue.empty());
    const std::string& want = forced || filled ? tvalue : *before;
    if (*now != want) fail("a template key with another value after the merge", key);
  }
  for (const auto& [key, uvalue] : user) {
    if (tmpl.count(key)) continue;
    const std::string* now = find(after, key);
    if (!now || *now != uvalue) fail("a user key changed by the merge", key);
  }
  if (after.size() != (user.size() + tmpl.size() - [&] {
        std::size_t both = 0;
        for (const auto& entry : tmpl) both += user.count(entry.first);
        return both;
      }()))
    fail("keys added by the merge");
  if (norvu::backend::merge_user_env_text(tmpl, merged) != merged)
    fail("a second merge changes the text", merged);
  return 0;
}
