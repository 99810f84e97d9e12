// Where the desktop program finds its folders on Linux: the per-user data folder that stands in
// for the roaming application-data folder, and the folder of the running executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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
// Same, but a link at the path is not followed: it fails with ELOOP.
FileBytes read_file_no_link(const std::filesystem::path& path);

// True when the entry at the path is a link (dangling or not).
bool is_link(const std::filesystem::path& path);
// True when there is an entry at the path, a dangling link included.
bool entry_exists(const std::filesystem::path& path);

// Opens a file of the user's own folders (flags as for open(2), O_CREAT among them when it
// may be made) without following a link at its name: a link fails with ELOOP. A file made
// here is 0600, and one that was there already loses its group and other bits. -1 and errno
// on failure.
int open_private_file(const std::filesystem::path& path, int flags);

// Replaces the file's content with text, through open_private_file; 0 or the errno.
int write_private_file(const std::filesystem::path& path, std::string_view text);

// The path with every link and "." / ".." resolved, or the errno of the lookup that failed.
struct ResolvedPath {
  std::filesystem::path path;
  int error = 0;
};
ResolvedPath resolve_path(const std::string& path);

// Reads a file at a fully resolved path, and only when it is a regular file that is still
// that path when opened: the last component is opened without following a link and without
// waiting (a FIFO does not block), and the opened file must be the one named. A file longer
// than max_bytes is not read (too_large). error is an errno; not_regular is set for folders'
// and devices' kin (EISDIR is reported as an error for folders).
struct RegularFileBytes {
  std::string bytes;
  int error = 0;
  bool not_regular = false;
  bool too_large = false;
};
RegularFileBytes read_regular_file(const std::filesystem::path& resolved, std::size_t max_bytes);

// Creates the folder and its missing parents; every folder made here is private to the user
// (0700). Folders that exist already are left as they are. The first error met.
std::error_code create_private_directories(const std::filesystem::path& dir);

// Sets the entry's permission bits to `mode` when it exists and is a folder or a regular file
// (a link is never followed); false when it exists and could not be changed.
bool tighten_permissions(const std::filesystem::path& path, std::filesystem::perms mode);
}  // namespace norvu::platform
