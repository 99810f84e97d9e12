#include "backend/env_file.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include "backend/launch.h"
#include "backend/startup_log.h"
#include "platform/paths.h"

namespace norvu::backend {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kManagedKeys = {
    "NORVU_CLIENT_ID",    "NORVU_OAUTH_URL",         "NORVU_BACKEND_URL",
    "NORVU_SUPABASE_URL", "NORVU_SUPABASE_ANON_KEY", "NORVU_PHONE_DEV_MODE"};

constexpr std::string_view kAutoAddedHeader = "# \u2014 Auto-added by app update \u2014";

// Trims Unicode white space (the White_Space property) from both ends of valid UTF-8.
std::string_view trim_unicode(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(bytes, i, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = i;
  }
  int32_t end = len;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(bytes, start, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string_view trim_end_unicode(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t end = static_cast<int32_t>(s.size());
  while (end > 0) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(bytes, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(0, static_cast<std::size_t>(end));
}

std::string pair_line(std::string_view key, std::string_view value) {
  std::string line(key);
  line += '=';
  line += value;
  return line;
}

// Calls f with each line of text (split at LF), trimmed; the views point into text.
template <typename F>
void for_each_trimmed_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    f(trim_unicode(line));
  }
}

// Where the lines that read, trimmed, exactly as the pair line start in text, first to last.
// Only whole lines count: the key followed by "=" inside a comment, a longer key or a value is
// another line's text.
std::vector<std::size_t> pair_line_offsets(std::string_view text, std::string_view pair) {
  std::vector<std::size_t> at;
  for_each_trimmed_line(text, [&](std::string_view line) {
    if (line == pair) at.push_back(static_cast<std::size_t>(line.data() - text.data()));
  });
  return at;
}

// Replaces the pair line of `from` bytes at each offset (ascending) by `to`; the white space
// around it, a CR line end among it, stays.
void replace_lines(std::string& text, const std::vector<std::size_t>& at, std::size_t from,
                   std::string_view to) {
  for (auto it = at.rbegin(); it != at.rend(); ++it) text.replace(*it, from, to);
}

// The user env file holds the user's keys: it is the user's alone (0600), and a link at its
// name is never written through.
bool write_whole(const fs::path& path, std::string_view text) {
  return platform::write_private_file(path, text) == 0;
}

}  // namespace

EnvMap parse_env_text(std::string_view text) {
  EnvMap map;
  for_each_trimmed_line(text, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    map.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  });
  return map;
}

bool is_managed_env_key(std::string_view key) {
  return std::find(kManagedKeys.begin(), kManagedKeys.end(), key) != kManagedKeys.end();
}

std::string first_launch_env_text(const EnvMap& tmpl) {
  std::vector<std::string> lines;
  lines.reserve(tmpl.size());
  for (const auto& [k, v] : tmpl) lines.push_back(pair_line(k, v));
  std::sort(lines.begin(), lines.end());  // std::string compares bytes as unsigned char
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  text += '\n';
  return text;
}

std::string merge_user_env_text(const EnvMap& tmpl, std::string_view user_text) {
  EnvMap user = parse_env_text(user_text);
  std::string text(user_text);
  std::vector<std::string> added;
  for (const auto& [key, tvalue] : tmpl) {
    auto it = user.find(key);
    if (it == user.end()) {
      added.push_back(pair_line(key, tvalue));
      continue;
    }
    const std::string& uvalue = it->second;
    const std::string from = pair_line(key, uvalue);
    if (is_managed_env_key(key) && !tvalue.empty()) {
      if (uvalue != tvalue)
        replace_lines(text, pair_line_offsets(text, from), from.size(), pair_line(key, tvalue));
    } else if (uvalue.empty() && !tvalue.empty()) {
      // The empty value is the last line of the key's: that line is the one filled.
      auto at = pair_line_offsets(text, from);
      if (!at.empty()) replace_lines(text, {at.back()}, from.size(), pair_line(key, tvalue));
    }
  }
  if (!added.empty()) {
    std::string merged(trim_end_unicode(text));
    merged += "\n\n";
    merged += kAutoAddedHeader;
    merged += '\n';
    for (std::size_t i = 0; i < added.size(); ++i) {
      if (i) merged += '\n';
      merged += added[i];
    }
    merged += '\n';
    text = std::move(merged);
  }
  return text;
}


std::optional<std::string> read_utf8_file(const fs::path& path, bool follow_link) {
  auto file = follow_link ? platform::read_whole_file(path) : platform::read_file_no_link(path);
  if (file.error || !is_valid_utf8(file.bytes)) return std::nullopt;
  return std::move(file.bytes);
}

std::optional<fs::path> sync_user_env_file(const fs::path& resource_dir,
                                           const fs::path& app_data_dir, const fs::path& log_path) {
  const fs::path tmpl_path = resource_dir / kEnvTemplateName;
  const fs::path user_path = app_data_dir / kUserEnvName;
  if (!platform::path_exists(tmpl_path)) {
    startup_log_line(log_path, "No bundled .env.electron at " + quoted(tmpl_path), "ERROR");
    return std::nullopt;
  }
  if (platform::create_private_directories(app_data_dir)) return std::nullopt;
  auto tmpl_text = read_utf8_file(tmpl_path, true);
  if (!tmpl_text) return std::nullopt;
  EnvMap tmpl = parse_env_text(*tmpl_text);

  if (platform::is_link(user_path)) {
    // A link, dangling or not, would have the file made, read or rewritten somewhere else.
    startup_log_line(log_path, "Refusing to follow the link at " + quoted(user_path) +
                                   ": the user env file must be a file", "ERROR");
    return std::nullopt;
  }
  if (!platform::entry_exists(user_path)) {
    startup_log_line(log_path, "First launch \u2014 creating " + quoted(user_path) + " from template",
                     "INFO");
    if (!write_whole(user_path, first_launch_env_text(tmpl))) return std::nullopt;
    return user_path;
  }
  (void)platform::tighten_permissions(user_path, kPrivateFile);
  auto user_text = read_utf8_file(user_path, false);
  if (!user_text) return user_path;
  std::string merged = merge_user_env_text(tmpl, *user_text);
  if (merged != *user_text) {
    startup_log_line(log_path, "Updated user .env with managed keys", "INFO");
    write_whole(user_path, merged);
  }
  return user_path;
}

}  // namespace norvu::backend
