// Where the desktop program finds its folders on Linux: the per-user data folder that stands in
// for the roaming application-data folder, and the folder of the running executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace norvu::platform {

// $XDG_DATA_HOME when set and absolute, else $HOME/.local/share; nothing without either.
std::optional<std::filesystem::path> user_data_folder();

// The folder that holds the running executable (from /proc/self/exe).
std::optional<std::filesystem::path> executable_folder();

// The running executable itself.
std::optional<std::filesystem::path> executable_path();

}  // namespace norvu::platform

namespace norvu::platform {
// True when the path's metadata can be read (links followed), whatever kind of entry it is.
bool path_exists(const std::filesystem::path& path);

// A whole file's bytes, or the errno of the open or read that failed (a folder fails with
// EISDIR).
struct FileBytes {
  std::string bytes;
  int error = 0;
};
FileBytes read_whole_file(const std::filesystem::path& path);
}  // namespace norvu::platform
