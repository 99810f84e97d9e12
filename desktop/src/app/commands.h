// The simple page commands: version, backend address and token, platform, reading a media
// file as base64, and the web view's storage and the backend's start-up error in the
// application data directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace norvu::app {

std::string get_app_version();
std::string get_backend_url(std::uint16_t port);
std::string get_platform();

// The largest file read_file_base64 reads.
inline constexpr std::size_t kMaxReadFileBytes = std::size_t{100} << 20;  // 100 MiB

// The file's bytes in standard base64, for image and audio files outside system folders. The
// path is resolved once; the checks and the read both concern the file it resolves to, which
// must be a regular file of at most kMaxReadFileBytes. Blocks: call it off the main loop.
Result<std::string> read_file_base64(const std::string& path);

// The application data directory ($XDG_DATA_HOME or ~/.local/share, joined with the
// identifier); the error says why it cannot be resolved.
Result<std::filesystem::path> resolve_app_data_dir();

// The web view's data folder inside the application data directory.
inline constexpr const char* kWebViewDataFolder = "webview-data";

// Removes the web view's data folder (a missing folder is left alone).
Result<void> clear_webview_storage();
// Same, for a given application data directory.
void clear_webview_storage_in(const std::filesystem::path& app_data_dir);

// The backend's startup_error.txt, or nothing when it does not exist.
Result<std::optional<std::string>> read_backend_startup_error();
Result<std::optional<std::string>> read_backend_startup_error_in(
    const std::filesystem::path& app_data_dir);

}  // namespace norvu::app
