#include "app/commands.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "app/product.h"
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

// The extension of the last component: after its last dot, unless that dot is the first
// character. nullopt when there is none.
std::optional<std::string> extension_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The whole file, or errno.
std::pair<std::string, int> read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, errno};
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {{}, e};
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(bytes), 0};
}

}  // namespace

std::string get_app_version() { return std::string(kVersion); }

std::string get_backend_url() {
  return "http://127.0.0.1:" + std::to_string(backend::backend_port());
}

std::string get_platform() { return "linux"; }

Result<std::string> read_file_base64(const std::string& path) {
  auto ext = extension_of(path);
  if (!ext || !backend::is_valid_utf8(*ext)) return error("read_file_base64: file has no extension");
  for (char& c : *ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  bool allowed = false;
  for (auto a : kAllowedExtensions) allowed = allowed || *ext == a;
  if (!allowed) return error("read_file_base64: extension '" + *ext + "' is not allowed");

  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) {
    const std::string& text = canonical.native();
    for (auto blocked : kBlockedLocations)
      if (text.find(blocked) != std::string::npos)
        return error("read_file_base64: path in blocked location");
  }

  auto [bytes, err] = read_whole(path);
  if (err) return error("Failed to read " + path + ": " + std::strerror(err));
  return base64(bytes);
}

Result<fs::path> resolve_app_data_dir() {
  auto base = platform::user_data_folder();
  if (!base) return error("neither XDG_DATA_HOME nor HOME names a data folder");
  return *base / kIdentifier;
}

void clear_webview_storage_in(const fs::path& app_data_dir) {
  const fs::path folder = app_data_dir / kWebViewDataFolder;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return;
  fs::remove_all(folder, ec);
  std::string line = ec ? "[NorvuPhone] clear_webview_storage: failed to remove " + folder.string() +
                              ": " + ec.message() + "\n"
                        : "[NorvuPhone] clear_webview_storage: removed " + folder.string() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Result<void> clear_webview_storage() {
  auto dir = resolve_app_data_dir();
  if (!dir) return error("app_data_dir: " + dir.error());
  clear_webview_storage_in(dir.value());
  return {};
}

Result<std::optional<std::string>> read_backend_startup_error_in(const fs::path& app_data_dir) {
  const fs::path file = app_data_dir / "data" / "startup_error.txt";
  auto [text, err] = read_whole(file.string());
  if (err == ENOENT) return std::optional<std::string>{};
  if (err) return error(std::string("read startup_error.txt: ") + std::strerror(err));
  if (!backend::is_valid_utf8(text))
    return error("read startup_error.txt: stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<std::string>> read_backend_startup_error() {
  auto dir = resolve_app_data_dir();
  if (!dir) return error("app_data_dir: " + dir.error());
  return read_backend_startup_error_in(dir.value());
}

}  // namespace norvu::app
