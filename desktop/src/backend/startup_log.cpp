#include "backend/startup_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <system_error>

#include <glib.h>

#include "backend/env_file.h"
#include "backend/launch.h"
#include "core/guarded.h"
#include "core/log.h"
#include "core/product.h"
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

void refuse_link(const fs::path& path) {
  // Once per path and run: a log that is a link would otherwise be reported for every line.
  static auto* told = new core::Guarded<std::set<std::string>>;
  const bool first = told->with([&](std::set<std::string>& paths) {
    return paths.insert(path.string()).second;
  });
  if (first)
    core::eprintln("[NorvuPhone] Refusing to follow the link at " + quoted(path) +
                   ": the application data folder's files are opened only as files");
}

namespace {

// Opens one of the application data folder's files; a link there is refused and reported.
int open_app_file(const fs::path& path, int flags) {
  int fd = platform::open_private_file(path, flags);
  if (fd < 0 && errno == ELOOP && platform::is_link(path)) refuse_link(path);
  return fd;
}

void write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void append_to_file(const fs::path& path, std::string_view text) {
  int fd = open_app_file(path, O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) return;
  write_all(fd, text);
  ::close(fd);
}

void rotate_startup_log(const fs::path& app_data_dir) {
  const fs::path log = app_data_dir / kStartupLogName;
  const fs::path prev = app_data_dir / kStartupPrevLogName;
  // The copy: when the log cannot be read (none yet, or a link), the previous log keeps its
  // old content.
  auto current = platform::read_file_no_link(log);
  if (current.error == ELOOP && platform::is_link(log)) refuse_link(log);
  if (!current.error) {
    int fd = open_app_file(prev, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd >= 0) {
      write_all(fd, current.bytes);
      ::close(fd);
    }
  }
  int fd = open_app_file(log, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd >= 0) ::close(fd);
}

void secure_app_data_dir(const fs::path& app_data_dir) {
  (void)platform::tighten_permissions(app_data_dir, kPrivateFolder);
  (void)platform::tighten_permissions(app_data_dir / kDataFolderName, kPrivateFolder);
  for (auto name : {kStartupLogName, kStartupPrevLogName, kUserEnvName})
    (void)platform::tighten_permissions(app_data_dir / name, kPrivateFile);
  // The calls' recordings: the folder and the WAV files directly in it.
  const fs::path recordings = app_data_dir / core::kRecordingsFolderName;
  if (platform::is_link(recordings) || !platform::tighten_permissions(recordings, kPrivateFolder))
    return;
  std::error_code ec;
  for (fs::directory_iterator it(recordings, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".wav")
      (void)platform::tighten_permissions(it->path(), kPrivateFile);
}

void make_app_data_dir(const fs::path& app_data_dir) {
  (void)platform::create_private_directories(app_data_dir);
  secure_app_data_dir(app_data_dir);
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
