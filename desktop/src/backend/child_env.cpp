#include "backend/child_env.h"

#include <cstdlib>
#include <system_error>

#include "backend/env_file.h"
#include "platform/paths.h"

namespace norvu::backend {

namespace {

std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string value(v);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace

const std::vector<std::string>& child_path_suffixes() {
  static const std::vector<std::string> suffixes = {"/.local/bin", "/bin"};
  return suffixes;
}

std::string child_path_value(const std::optional<std::string>& current_path,
                             const std::optional<std::string>& home,
                             const std::function<bool(const std::string&)>& exists) {
  std::string current = current_path.value_or("");
  if (!home) return current;
  std::vector<std::string> segments;
  for (std::size_t pos = 0;;) {
    std::size_t colon = current.find(':', pos);
    segments.push_back(current.substr(pos, colon == std::string::npos ? colon : colon - pos));
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  std::string added;
  for (const auto& suffix : child_path_suffixes()) {
    std::string candidate = *home + suffix;
    bool present = false;
    for (const auto& s : segments) present = present || s == candidate;
    if (present || !exists(candidate)) continue;
    added += ':';
    added += candidate;
  }
  return current + added;
}

std::string backend_child_env() {
  return child_path_value(utf8_env("PATH"), utf8_env("HOME"), [](const std::string& p) {
    return platform::path_exists(p);
  });
}

std::vector<std::pair<std::string, std::string>> backend_child_vars(
    std::uint16_t port, const std::string& token,
    const std::optional<std::filesystem::path>& data_dir,
    const std::optional<std::filesystem::path>& resource_dir,
    const std::optional<std::filesystem::path>& env_file) {
  std::vector<std::pair<std::string, std::string>> vars = {
      {"PATH", backend_child_env()},
      {"NORVU_PHONE_UNBUFFERED", "1"},
      {"BACKEND_PORT", std::to_string(port)},
      {"BACKEND_HOST", "127.0.0.1"},
      {"NORVU_PHONE_BACKEND_TOKEN", token},
  };
  if (data_dir) vars.emplace_back("NORVU_PHONE_DATA_PATH", data_dir->string());
  if (resource_dir) vars.emplace_back("NORVU_PHONE_RESOURCE_DIR", resource_dir->string());
  if (env_file) vars.emplace_back("NORVU_PHONE_ENV_FILE", env_file->string());
  return vars;
}

}  // namespace norvu::backend
