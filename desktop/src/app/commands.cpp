#include "app/commands.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/product.h"
#include "core/text.h"
#include "backend/env_file.h"
#include "backend/launch.h"
#include "platform/paths.h"

namespace norvu::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAllowedExtensions[] = {"png", "jpg", "jpeg", "gif", "bmp", "webp",
                                                   "heic", "heif", "mp3", "wav", "m4a", "ogg"};
constexpr std::string_view kBlockedLocations[] = {"/etc/",     "/private/etc/",
                                                  "/var/root/", "/System/",
                                                  "/.ssh/",    "/Library/Keychains/",
                                                  "/private/var/db/"};

// The last component of the path as the path's own components give it: empty segments and
// "." segments do not count, and a last ".." (or a bare root) is no file name.
std::optional<std::string_view> file_name_of(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view segment = path.substr(pos, end - pos);
    if (!segment.empty() && segment != ".") last = segment;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

// The extension of the last component: after its last dot, unless that dot is the first
// character. nullopt when there is none.
std::optional<std::string> extension_of(std::string_view path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name->substr(dot + 1));
}

// Standard base64 with padding, encoded in slices so that no size overflows the encoder's int.
std::string base64(const std::string& bytes) {
  constexpr std::size_t kSlice = 3 * (1u << 20);  // a multiple of 3: no padding inside
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  std::string piece(4 * (kSlice / 3) + 1, '\0');
  for (std::size_t at = 0; at < bytes.size(); at += kSlice) {
    std::size_t len = std::min(kSlice, bytes.size() - at);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(piece.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data() + at),
                            static_cast<int>(len));
    out.append(piece.data(), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string get_app_version() { return std::string(core::kVersion); }

std::string get_backend_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

std::string get_platform() { return "linux"; }

Result<std::string> read_file_base64(const std::string& path) {
  // The extension rule, on the name as sent and again on the file it resolves to (a link
  // named x.png may point at anything).
  auto check_extension = [](std::string_view name) -> Result<void> {
    auto ext = extension_of(name);
    if (!ext || !core::is_valid_utf8(*ext)) return error("read_file_base64: file has no extension");
    for (char& c : *ext)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool allowed = false;
    for (auto a : kAllowedExtensions) allowed = allowed || *ext == a;
    if (!allowed) return error("read_file_base64: extension '" + *ext + "' is not allowed");
    return {};
  };
  if (auto r = check_extension(path); !r) return error(r.error());
  auto read_failed = [&](int code) { return error("Failed to read " + path + ": " + std::strerror(code)); };

  // Resolved once: every later check and the read itself use this path only.
  auto resolved = platform::resolve_path(path);
  if (resolved.error) return read_failed(resolved.error);
  if (auto r = check_extension(resolved.path.native()); !r) return error(r.error());
  const std::string& text = resolved.path.native();
  for (auto blocked : kBlockedLocations)
    if (text.find(blocked) != std::string::npos)
      return error("read_file_base64: path in blocked location");

  auto file = platform::read_regular_file(resolved.path, kMaxReadFileBytes);
  if (file.not_regular) return error("Failed to read " + path + ": not a regular file");
  if (file.too_large)
    return error("read_file_base64: file is larger than the limit of " +
                 std::to_string(kMaxReadFileBytes) + " bytes");
  if (file.error) return read_failed(file.error);
  return base64(file.bytes);
}

Result<fs::path> resolve_app_data_dir() {
  auto base = platform::user_data_folder();
  if (!base) return error("neither XDG_DATA_HOME nor HOME names a data folder");
  return *base / core::kIdentifier;
}

void clear_webview_storage_in(const fs::path& app_data_dir) {
  const fs::path folder = app_data_dir / kWebViewDataFolder;
  std::error_code ec;
  if (!platform::path_exists(folder)) return;  // its metadata cannot be read
  fs::remove_all(folder, ec);
  core::eprintln(ec ? core::log_line("[NorvuPhone] clear_webview_storage: failed to remove {}: {}",
                                     {folder.native(), ec.message()})
                   : core::log_line("[NorvuPhone] clear_webview_storage: removed {}",
                                    {folder.native()}));
}

Result<void> clear_webview_storage() {
  auto dir = resolve_app_data_dir();
  if (!dir) return error("app_data_dir: " + dir.error());
  clear_webview_storage_in(dir.value());
  return {};
}

Result<std::optional<std::string>> read_backend_startup_error_in(const fs::path& app_data_dir) {
  const fs::path file = app_data_dir / "data" / "startup_error.txt";
  auto read = platform::read_whole_file(file);
  if (read.error == ENOENT) return std::optional<std::string>{};
  if (read.error) return error(std::string("read startup_error.txt: ") + std::strerror(read.error));
  if (!core::is_valid_utf8(read.bytes))
    return error("read startup_error.txt: stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(read.bytes));
}

Result<std::optional<std::string>> read_backend_startup_error() {
  auto dir = resolve_app_data_dir();
  if (!dir) return error("app_data_dir: " + dir.error());
  return read_backend_startup_error_in(dir.value());
}

}  // namespace norvu::app
