// Helpers for the supervision tests: a Supervision that records what it prints and how long
// it would sleep (without sleeping), children of this process in groups of their own, and a
// fixture that resets the process-wide state around each test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/state.h"
#include "backend/health.h"
#include "support/test_env.h"

namespace norvu::test {

using std::chrono::milliseconds;

struct RecordingSupervision {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<long> sleeps;  // milliseconds
  std::vector<std::vector<std::string>> commands;
  std::function<void(std::size_t)> on_sleep;  // called with the sleep's index
  bool real_sleeps = false;                    // also sleep for the time asked
  backend::Supervision sup;

  RecordingSupervision() {
    sup = backend::Supervision::standard();
    sup.sleep = [this](milliseconds d) {
      std::size_t index;
      {
        std::lock_guard lock(mutex);
        index = sleeps.size();
        sleeps.push_back(static_cast<long>(d.count()));
      }
      if (on_sleep) on_sleep(index);
      if (real_sleeps) std::this_thread::sleep_for(d);
    };
    sup.print = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
    set_last_resort({"/bin/true"});
    sup.start = [](std::uint16_t, auto, auto) { return std::optional<backend::StartedChild>(); };
  }
  void set_last_resort(std::vector<std::string> argv) {
    sup.last_resort_command = [this, argv](std::uint16_t) {
      std::lock_guard lock(mutex);
      commands.push_back(argv);
      return argv;
    };
  }
};

// A listening socket on 127.0.0.1:port held by this process.
class Listener {
 public:
  explicit Listener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, 8) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A child of this process leading a process group of its own, killed with its group at the end.
class SpawnedChild {
 public:
  explicit SpawnedChild(std::vector<std::string> argv) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], nullptr, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~SpawnedChild() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, WNOHANG);
    }
  }
  pid_t pid() const { return pid_; }
  bool group_alive() const { return ::kill(-pid_, 0) == 0 || errno == EPERM; }

 private:
  pid_t pid_ = -1;
};

// A Python listener on the port, in a group of its own; waits until it accepts.
inline std::unique_ptr<SpawnedChild> spawn_listener(std::uint16_t port) {
  auto child = std::make_unique<SpawnedChild>(std::vector<std::string>{
      "/usr/bin/python3", "-c",
      "import socket,time\n"
      "s=socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
      "s.bind(('127.0.0.1'," + std::to_string(port) + "))\n"
      "s.listen()\n"
      "time.sleep(120)\n"});
  wait_for_port(port, std::chrono::seconds(10));
  return child;
}

inline bool pid_gone(pid_t pid) {
  // Reaped by someone, or a zombie.
  return wait_until(
      [&] {
        if (::kill(pid, 0) != 0) return true;
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
      },
      std::chrono::seconds(10));
}

class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    auto& s = backend::supervision_state();
    s.backend_pid.set(std::nullopt);
    s.backend_job.set(std::nullopt);
    s.app_data_dir.set(std::nullopt);
    s.resource_dir.set(std::nullopt);
    s.exiting.set(false);
  }
  RecordingSupervision rec;
};

}  // namespace norvu::test
