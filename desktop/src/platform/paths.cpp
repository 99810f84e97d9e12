#include "platform/paths.h"

#include <cstdlib>
#include <system_error>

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
