// What the backend child is given besides its executable: its PATH (the desktop program's own,
// with per-user tool folders appended) and the variables set on top of the inherited
// environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvu::backend {

// The PATH for the child from the given PATH and HOME values (nullopt: unset or not valid
// UTF-8). A candidate under HOME is appended, after ":", when it exists and no segment of
// the current value equals it byte for byte.
std::string child_path_value(const std::optional<std::string>& current_path,
                             const std::optional<std::string>& home,
                             const std::function<bool(const std::string&)>& exists);

// child_path_value over this process's PATH and HOME and the real file system.
std::string backend_child_env();

// The per-user folders that the child's PATH may receive, in order, each "HOME" + suffix.
const std::vector<std::string>& child_path_suffixes();

// Variables set on top of the inherited environment. data_dir, resource_dir and env_file are
// given only on the packaged path (env_file only when the upkeep returned it).
std::vector<std::pair<std::string, std::string>> backend_child_vars(
    std::uint16_t port, const std::string& token,
    const std::optional<std::filesystem::path>& data_dir,
    const std::optional<std::filesystem::path>& resource_dir,
    const std::optional<std::filesystem::path>& env_file);

}  // namespace norvu::backend
