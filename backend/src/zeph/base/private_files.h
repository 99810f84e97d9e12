// The service's own folders and files (the data folder, the store, the fault log) are for the
// user who runs it alone: folders of mode 0700, files of mode 0600, whatever the umask; ones
// left by an earlier version with wider modes are tightened at start.
#pragma once

#include <filesystem>

namespace zeph {

// Creates `dir` and its missing parents, each of mode 0700, and gives `dir` mode 0700 when it
// existed already (parents that existed are left as they are). Throws
// std::filesystem::filesystem_error when `dir` cannot be made.
void make_private_directories(const std::filesystem::path& dir);

// Gives `file` mode 0600, creating it empty when it is missing and `create` is set. Failures
// (a missing file, another owner's file) are ignored.
void make_private_file(const std::filesystem::path& file, bool create = false);

}  // namespace zeph
