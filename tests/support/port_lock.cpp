#include "support/port_lock.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/test_env.h"

namespace norvu::test {

namespace {

// A new network namespace for this process, its loopback brought up.
bool enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return up;
}

}  // namespace

FixedPortsLock::FixedPortsLock(std::vector<std::uint16_t> ports, std::chrono::milliseconds timeout) {
  // (Once in a namespace of its own, a process stays there: a second holder finds it so.)
  static bool entered = false;
  if (entered || (entered = enter_private_network())) {
    private_network_ = true;
    return;
  }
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
