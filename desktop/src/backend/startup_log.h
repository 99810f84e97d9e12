// The start-up log's text forms: the debug form of optional paths (the quoted form is
// core/text.h's), and the time-stamped line that startup_log_line writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"

namespace norvu::backend {

using core::quoted;  // core/text.h

// Some("...") with the quoted path, or None.
std::string debug_path(const std::optional<std::filesystem::path>& path);

// "[secs] LEVEL message\n"; secs is 0 for a clock before 1970.
std::string format_startup_log_line(std::int64_t unix_seconds, std::string_view message,
                                    std::string_view level);

// Appends text to the file (created 0600 when missing) with one write; errors are ignored. A
// link at the path is not followed: it is refused (refuse_link) and nothing is written.
void append_to_file(const std::filesystem::path& path, std::string_view text);

// Copies the log over the previous log (errors ignored), then creates the log empty; both
// files are 0600, and neither is reached through a link (refused as append_to_file does).
void rotate_startup_log(const std::filesystem::path& app_data_dir);

// Says once per path and run, on standard error, that a link found where one of the
// application data folder's files belongs is not followed.
void refuse_link(const std::filesystem::path& path);

inline constexpr std::string_view kStartupLogName = "backend-startup.log";
inline constexpr std::string_view kStartupPrevLogName = "backend-startup.prev.log";
// The backend's data folder below the application data folder (seeded from the resources).
inline constexpr std::string_view kDataFolderName = "data";

// The start-up logs receive the backend's access log (callers' numbers included): the
// application data folder and its data folder are the user's alone, and so are the logs.
inline constexpr auto kPrivateFolder = std::filesystem::perms::owner_all;
inline constexpr auto kPrivateFile = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// At start: an existing application data folder, its data folder, the start-up logs, the user
// env file, the recordings folder and the WAV files in it are set to 0700 / 0600 (made by an
// earlier version, they may be readable by others). Links are never followed.
void secure_app_data_dir(const std::filesystem::path& app_data_dir);

// Creates the application data folder (0700, with missing parents 0700) when it is missing,
// then secure_app_data_dir. Runs before anything else may create it.
void make_app_data_dir(const std::filesystem::path& app_data_dir);

}  // namespace norvu::backend
