#include "support/port_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/test_env.h"

namespace norvu::test {

FixedPortsLock::FixedPortsLock(std::vector<std::uint16_t> ports, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  const std::string path = (std::filesystem::temp_directory_path() / "norvu-fixed-ports.lock").string();
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    error_ = "cannot open " + path + ": " + std::strerror(errno);
    return;
  }
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error_ = "cannot lock " + path + ": " + std::strerror(errno);
      return;
    }
    if (Clock::now() >= deadline) {
      error_ = "another run kept " + path + " locked for " +
               std::to_string(timeout.count() / 1000) + " s";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (std::uint16_t port : ports) {
    while (port_accepts(port)) {
      if (Clock::now() >= deadline) {
        error_ = "port " + std::to_string(port) + " stays in use by a process outside the test";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
}

FixedPortsLock::~FixedPortsLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the flock
}

}  // namespace norvu::test
