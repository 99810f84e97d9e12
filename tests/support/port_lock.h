// A machine-wide lock on fixed ports (the installed program's 18741 and 5173) for tests and
// benchmarks that cannot use free ones. Every worktree, preset and parallel test on this
// machine that runs the installed program takes it first, so they run one at a time instead of
// finding the ports busy. The lock is a flock on one file in the temporary folder; the kernel
// drops it when its holder ends, however it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace norvu::test {

class FixedPortsLock {
 public:
  // Waits at most timeout in all: for the lock, then for every port to stop accepting.
  FixedPortsLock(std::vector<std::uint16_t> ports, std::chrono::milliseconds timeout);
  ~FixedPortsLock();
  FixedPortsLock(const FixedPortsLock&) = delete;
  FixedPortsLock& operator=(const FixedPortsLock&) = delete;

  bool ok() const { return error_.empty(); }
  // Why the lock or a port could not be had in time.
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace norvu::test
