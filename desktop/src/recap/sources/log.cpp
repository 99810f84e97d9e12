#include "recap/sources/log.h"

#include <unistd.h>

namespace norvu::recap {

void log_stderr(const std::string& line) {
  std::string out = line;
  out.push_back('\n');
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace norvu::recap
