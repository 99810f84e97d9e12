#include "zeph/base/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace zeph {
namespace fs = std::filesystem;

namespace {
constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
}  // namespace

void make_private_directories(const fs::path& dir) {
  // The missing folders from the top down; each is made with its mode, never wider first.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateDirMode) != 0 && errno != EEXIST)
      throw fs::filesystem_error("cannot create the folder", *it,
                                 std::error_code(errno, std::generic_category()));
  }
  if (!fs::is_directory(dir, ec))
    throw fs::filesystem_error("not a folder", dir, std::make_error_code(std::errc::not_a_directory));
  // An existing folder is tightened, and a new one's mode does not depend on the umask.
  ::chmod(dir.c_str(), kPrivateDirMode);
}

void make_private_file(const fs::path& file, bool create) {
  if (create) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
    if (fd >= 0) {
      ::fchmod(fd, kPrivateFileMode);
      ::close(fd);
      return;
    }
  }
  ::chmod(file.c_str(), kPrivateFileMode);
}

}  // namespace zeph
