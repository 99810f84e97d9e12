// The backend that the desktop program started, seen from a test that runs the whole program.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>

#include "support/test_env.h"

namespace norvu::test {

// The process id of the backend that the program started last, from its start-up log.
inline std::optional<pid_t> last_backend_pid(const std::filesystem::path& log) {
  std::string text = std::filesystem::exists(log) ? read_file(log) : "";
  std::regex started("Backend started \\(PID: ([0-9]+)\\)");
  std::optional<pid_t> pid;
  for (std::sregex_iterator it(text.begin(), text.end(), started), end; it != end; ++it)
    pid = static_cast<pid_t>(std::stoi((*it)[1].str()));
  return pid;
}

// True once the process has ended (gone, or a zombie that its parent has not yet reaped).
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

}  // namespace norvu::test
