#include "backend/startup_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>

#include <glib.h>

#include "backend/launch.h"
#include "platform/paths.h"

namespace norvu::backend {

namespace fs = std::filesystem;


std::string debug_path(const std::optional<fs::path>& path) {
  if (!path) return "None";
  return "Some(" + quoted(*path) + ")";
}

std::string format_startup_log_line(std::int64_t unix_seconds, std::string_view message,
                                    std::string_view level) {
  std::string line = "[" + std::to_string(unix_seconds < 0 ? 0 : unix_seconds) + "] ";
  line += level;
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

void append_to_file(const fs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void rotate_startup_log(const fs::path& app_data_dir) {
  std::error_code ec;
  fs::copy_file(app_data_dir / kStartupLogName, app_data_dir / kStartupPrevLogName,
                fs::copy_options::overwrite_existing, ec);
  (void)platform::tighten_permissions(app_data_dir / kStartupPrevLogName, kPrivateFile);
  int fd = ::open((app_data_dir / kStartupLogName).c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

void secure_app_data_dir(const fs::path& app_data_dir) {
  (void)platform::tighten_permissions(app_data_dir, kPrivateFolder);
  (void)platform::tighten_permissions(app_data_dir / kDataFolderName, kPrivateFolder);
  (void)platform::tighten_permissions(app_data_dir / kStartupLogName, kPrivateFile);
  (void)platform::tighten_permissions(app_data_dir / kStartupPrevLogName, kPrivateFile);
}

void startup_log_line(const fs::path& log_path, std::string_view message, std::string_view level) {
  using namespace std::chrono;
  auto secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  std::string line = format_startup_log_line(secs, message, level);
  std::string err = "[NorvuPhone] " + line;
  std::fwrite(err.data(), 1, err.size(), stderr);
  append_to_file(log_path, line);
}

}  // namespace norvu::backend
