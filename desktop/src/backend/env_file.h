// Upkeep of the user's env file: the backend's ".env" in the application data directory,
// kept in step with the ".env.electron" template of the resource directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/text.h"

namespace norvu::backend {

// Key to value; later lines replace earlier ones. Iteration order is not significant.
using EnvMap = std::unordered_map<std::string, std::string>;

// Pair lines "KEY=VALUE" of a UTF-8 env text; comments, blank lines and lines without "="
// are skipped; only the whole line is trimmed.
EnvMap parse_env_text(std::string_view text);

// The six keys whose template values always win.
bool is_managed_env_key(std::string_view key);

// The user's text after merging the template into it (no first-launch case): missing keys
// appended in an auto-added block, managed keys forced, empty values filled. Only the pair
// lines of the key change (every line of a managed key's user value; for an empty value, the
// last line of the key, the one that counts); comments and other keys' lines stay as written.
std::string merge_user_env_text(const EnvMap& tmpl, std::string_view user_text);

// The first-launch text: the template's pair lines sorted by bytes, each ended by LF.
std::string first_launch_env_text(const EnvMap& tmpl);

// Creates or updates A/.env from R/.env.electron; the user env file's path, or nothing when
// the backend should not be given one. Log lines go to log_path.
std::optional<std::filesystem::path> sync_user_env_file(const std::filesystem::path& resource_dir,
                                                        const std::filesystem::path& app_data_dir,
                                                        const std::filesystem::path& log_path);

using core::is_valid_utf8;  // core/text.h

// Reads a whole file as UTF-8 text; nothing when it cannot be read or is not valid UTF-8.
// Without follow_link, a link at the path is not read.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path,
                                          bool follow_link = true);

inline constexpr std::string_view kEnvTemplateName = ".env.electron";
inline constexpr std::string_view kUserEnvName = ".env";

}  // namespace norvu::backend
