// The fixed ports (the installed program's 18741 and 5173) for a test or benchmark that cannot
// use free ones. Where it may, the process gets a network of its own: a new network namespace
// whose loopback is up, so every parallel test has the ports to itself, and nothing it starts
// can reach (or be reached from) the machine's network. That needs the right to make one (root
// here). The namespace is the calling thread's: the threads and child processes it makes after
// share it, threads that ran before (a library's timer thread) stay outside, so take it on the
// test's thread before starting anything. Otherwise it is a machine-wide lock: every
// worktree, preset and parallel test on this machine that runs the installed program takes it
// first, so they run one at a time instead of finding the ports busy. The lock is a flock on one
// file in the temporary folder; the kernel drops it when its holder ends, however it ends.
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
  // True when the process has a network of its own (no lock was needed).
  bool private_network() const { return private_network_; }

 private:
  int fd_ = -1;
  bool private_network_ = false;
  std::string error_;
};

}  // namespace norvu::test
