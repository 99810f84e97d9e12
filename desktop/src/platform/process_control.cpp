#include "platform/process_control.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

namespace norvu::platform {
namespace {

// The reaper threads are detached and may still be waiting when the program ends: the lock and
// the map they write are never destroyed, so a late reaper never touches a freed object.
std::mutex& exits_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::map<pid_t, std::uint32_t>& remembered_exits() {
  static auto* exits = new std::map<pid_t, std::uint32_t>;
  return *exits;
}

std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 0;
}

}  // namespace

bool kill_process_group(pid_t process_group) {
  if (process_group < 2 || process_group == ::getpgrp()) return false;
  return ::kill(-process_group, SIGKILL) == 0;
}

bool kill_process_tree(pid_t pid) {
  if (pid < 2 || pid == ::getpid()) return false;
  if (::getpgid(pid) == pid && kill_process_group(pid)) return true;
  return ::kill(pid, SIGKILL) == 0;
}

ChildState query_child(pid_t pid) {
  if (pid <= 0) return {};
  std::lock_guard lock(exits_mutex());
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return {ChildState::running, 0};
  auto& exits = remembered_exits();
  if (rc == pid) {
    // Keep only a few: ids are reused by the system.
    if (exits.size() >= 16) exits.erase(exits.begin());
    exits[pid] = exit_code_of(status);
    return {ChildState::exited, exits[pid]};
  }
  if (auto it = exits.find(pid); it != exits.end()) return {ChildState::exited, it->second};
  return {};
}

void reap_child_later(pid_t pid) {
  if (pid <= 0) return;
  try {
    std::thread([pid] {
      int status = 0;
      pid_t rc;
      do {
        rc = ::waitpid(pid, &status, 0);
      } while (rc < 0 && errno == EINTR);
      if (rc == pid) {
        std::lock_guard lock(exits_mutex());
        auto& exits = remembered_exits();
        if (exits.size() >= 16) exits.erase(exits.begin());
        exits[pid] = exit_code_of(status);
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the ended child stays a zombie until the program ends.
  }
}

}  // namespace norvu::platform
