#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace norvu::platform {

namespace fs = std::filesystem;

std::optional<fs::path> user_data_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::optional<fs::path> executable_folder() {
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

}  // namespace norvu::platform

namespace norvu::platform {
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}
}  // namespace norvu::platform

namespace norvu::platform {
namespace {
FileBytes read_file_with(const std::filesystem::path& path, int flags) {
  FileBytes out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      out.bytes.clear();
      break;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}
}  // namespace

FileBytes read_whole_file(const std::filesystem::path& path) { return read_file_with(path, 0); }

FileBytes read_file_no_link(const std::filesystem::path& path) {
  return read_file_with(path, O_NOFOLLOW);
}

bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

int open_private_file(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return -1;
  // A file that was there already keeps its mode through open: it is made private here.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
    (void)::fchmod(fd, st.st_mode & 0700);
  return fd;
}

int write_private_file(const std::filesystem::path& path, std::string_view text) {
  int fd = open_private_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return errno;
  int error = 0;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}
}  // namespace norvu::platform

namespace norvu::platform {
ResolvedPath resolve_path(const std::string& path) {
  ResolvedPath out;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) {
    out.error = errno;
    return out;
  }
  out.path = resolved;
  std::free(resolved);
  return out;
}

RegularFileBytes read_regular_file(const fs::path& resolved, std::size_t max_bytes) {
  RegularFileBytes out;
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    out.error = errno;  // ELOOP: the name turned into a link since it was resolved
    return out;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = errno;
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.error = EISDIR;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.not_regular = true;
    return out;
  }
  // A folder on the way may have been swapped for a link after the path was resolved: the
  // opened file must still be the one the resolved path names.
  std::error_code ec;
  fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || opened != resolved) {
    out.error = ENOENT;
    return out;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    out.too_large = true;
    return out;
  }
  out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      out.error = errno;
      out.bytes.clear();
      return out;
    }
    if (n == 0) break;
    if (out.bytes.size() + static_cast<std::size_t>(n) > max_bytes) {  // it grew while read
      out.bytes.clear();
      out.too_large = true;
      return out;
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}
}  // namespace norvu::platform

namespace norvu::platform {

std::error_code create_private_directories(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.root_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

bool tighten_permissions(const fs::path& path, fs::perms mode) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !(fs::is_directory(status) || fs::is_regular_file(status))) return true;
  if ((status.permissions() & fs::perms::mask) == mode) return true;
  fs::permissions(path, mode, fs::perm_options::replace, ec);
  return !ec;
}

}  // namespace norvu::platform
