#include "backend/health.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include <boost/json/value.hpp>

#include "backend/startup_log.h"
#include "backend/state.h"
#include "core/log.h"
#include "platform/loopback.h"
#include "platform/port_owner.h"
#include "platform/process_control.h"

namespace norvu::backend {
namespace {

void print_line(const std::string& line) {
  core::eprintln(line);
  std::fflush(stderr);
}

struct CommandOutcome {
  bool started = false;
  std::string start_error;
  int exit_code = 0;
  std::string err;
};

// Runs a command to completion with standard input empty, collecting its standard error
// (standard output is read and dropped).
CommandOutcome run_command(const std::vector<std::string>& argv) {
  CommandOutcome outcome;
  if (argv.empty()) {
    outcome.start_error = "empty command";
    return outcome;
  }
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    outcome.start_error = std::strerror(errno);
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    outcome.start_error = std::strerror(rc);
    return outcome;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(err_pipe[0], buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    outcome.err.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.started = true;
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  auto cont = [&](std::size_t k) {
    return i + k < in.size() && (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
  };
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF && cont(1)) len = 2;
    else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
      unsigned char c1 = static_cast<unsigned char>(in[i + 1]);
      if (!(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F)) len = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      unsigned char c1 = static_cast<unsigned char>(in[i + 1]);
      if (!(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F)) len = 4;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(in.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Appends one line to the start-up log, verbatim, under the application data directory's
// lock. Skipped without that directory; errors are ignored.
void append_watchdog_line(const std::string& line) {
  supervision_state().app_data_dir.with([&](const std::optional<std::filesystem::path>& dir) {
    if (!dir) return;
    append_to_file(*dir / kStartupLogName, line + "\n");
  });
}

std::optional<std::uint32_t> tracked_pid() { return supervision_state().backend_pid.get(); }

// The listeners of the port that belong to other users, as "uid U, PID P" items ("uid U" alone
// for a socket whose holder cannot be seen); empty when there are none.
std::string other_users_listening(std::uint16_t port) {
  const uid_t user = ::getuid();
  auto sockets = platform::listening_sockets(port);
  std::vector<unsigned long> inodes;
  for (const auto& socket : sockets) inodes.push_back(socket.inode);
  auto holders = platform::socket_holders(inodes);
  std::vector<std::string> items;
  auto add = [&](std::string item) {
    if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(std::move(item));
  };
  for (const auto& socket : sockets) {
    auto it = holders.find(socket.inode);
    if (it == holders.end()) {
      if (socket.uid != user) add("uid " + std::to_string(socket.uid));
      continue;
    }
    for (pid_t pid : it->second) {
      auto uid = platform::process_real_uid(pid);
      if (uid && *uid == user) continue;
      add("uid " + (uid ? std::to_string(*uid) : std::string("unknown")) + ", PID " +
          std::to_string(pid));
    }
  }
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : "; ") + item;
  return text;
}

}  // namespace

const Supervision& Supervision::standard() {
  static const Supervision sup = [] {
    Supervision s;
    s.sleep = [](milliseconds d) { std::this_thread::sleep_for(d); };
    s.print = print_line;
    s.start = start_backend;
    s.last_resort_command = [](std::uint16_t port) {
      return std::vector<std::string>{"fuser", "-k", "-KILL", "-n", "tcp", std::to_string(port)};
    };
    return s;
  }();
  return sup;
}

void reclaim_port(std::uint16_t port) { reclaim_port(port, Supervision::standard()); }

void reclaim_port(std::uint16_t port, const Supervision& sup) {
  if (platform::loopback_port_bindable(port)) return;
  if (tracked_pid()) {
    sup.print("[NorvuPhone] reclaim_port(" + std::to_string(port) +
              ") skipped — backend is already tracked by this instance");
    return;
  }
  sup.print("[NorvuPhone] Port " + std::to_string(port) +
            " is occupied — reclaiming from stale process");
  for (int pass = 0; pass < 3; ++pass) {
    platform::kill_port_listeners(port);
    sup.sleep(kReclaimPassPause);
    if (platform::loopback_port_bindable(port)) return;
  }
  // Another user's listener is not ended (the last resort would end it where the system
  // allows): the start goes ahead without the port, and the backend's bridges stay shut.
  if (auto others = other_users_listening(port); !others.empty()) {
    sup.print("[NorvuPhone] reclaim_port failed: port " + std::to_string(port) +
              " is held by another user's process (" + others + "), which is not ended");
    sup.sleep(kReclaimLastPause);
    return;
  }
  CommandOutcome last = run_command(sup.last_resort_command(port));
  if (!last.started) {
    sup.print("[NorvuPhone] reclaim_port failed: " + last.start_error);
  } else if (last.exit_code != 0 && !last.err.empty()) {
    sup.print("[NorvuPhone] reclaim_port stderr: " + utf8_lossy(last.err));
  }
  sup.sleep(kReclaimLastPause);
}

bool wait_for_backend(std::uint16_t port) { return wait_for_backend(port, Supervision::standard()); }

namespace {

// Who listens on the port, as far as this process can see.
struct PortOwners {
  bool backend = false;         // a listening socket is held by the tracked backend
  std::vector<pid_t> others;    // processes that hold one and are not the backend
  std::vector<uid_t> unseen;    // users of the listening sockets whose holders cannot be seen
  std::vector<unsigned long> inodes;  // the listening sockets, ascending
  bool backend_alone() const { return backend && others.empty() && unseen.empty(); }
};

// A process is the backend when it is the tracked one or one of its process group (unless
// that group is this program's own).
PortOwners port_owners(std::uint16_t port) {
  PortOwners owners;
  auto pid = tracked_pid();
  const pid_t backend = pid ? static_cast<pid_t>(*pid) : -1;
  const pid_t group = backend > 0 ? ::getpgid(backend) : -1;
  auto sockets = platform::listening_sockets(port);
  for (const auto& socket : sockets) owners.inodes.push_back(socket.inode);
  std::sort(owners.inodes.begin(), owners.inodes.end());
  owners.inodes.erase(std::unique(owners.inodes.begin(), owners.inodes.end()), owners.inodes.end());
  auto holders = platform::socket_holders(owners.inodes);
  for (const auto& socket : sockets) {
    auto it = holders.find(socket.inode);
    if (it == holders.end()) {
      owners.unseen.push_back(socket.uid);
      continue;
    }
    for (pid_t holder : it->second) {
      bool ours = backend > 0 && (holder == backend || (group > 0 && group != ::getpgrp() &&
                                                        ::getpgid(holder) == group));
      if (ours) owners.backend = true;
      else if (std::find(owners.others.begin(), owners.others.end(), holder) == owners.others.end())
        owners.others.push_back(holder);
    }
  }
  return owners;
}

// The listening sockets last found to be the backend's alone, for the tracked process: while
// the same sockets listen, the port is still the backend's without a look through /proc.
struct HeldPort {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::vector<unsigned long> inodes;
};

Guarded<std::optional<HeldPort>>& held_port() {
  static auto* held = new Guarded<std::optional<HeldPort>>;
  return *held;
}

std::string joined_ids(const std::vector<pid_t>& ids) {
  std::string text;
  for (pid_t id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
  return text;
}

}  // namespace

bool backend_holds_port(std::uint16_t port) {
  auto pid = tracked_pid();
  if (!pid) return false;
  std::vector<unsigned long> inodes;
  for (const auto& socket : platform::listening_sockets(port)) inodes.push_back(socket.inode);
  if (inodes.empty()) return false;
  std::sort(inodes.begin(), inodes.end());
  inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
  const bool known = held_port().with([&](const std::optional<HeldPort>& held) {
    return held && held->port == port && held->pid == *pid && held->inodes == inodes;
  });
  if (known) return true;
  auto owners = port_owners(port);
  if (!owners.backend_alone()) return false;
  held_port().set(HeldPort{port, *pid, std::move(owners.inodes)});
  return true;
}

bool wait_for_backend(std::uint16_t port, const Supervision& sup) {
  bool squatter_told = false;
  for (int attempt = 1; attempt <= 60; ++attempt) {
    if (platform::loopback_connects(port, kWaitConnectTimeout)) {
      auto owners = port_owners(port);
      if (owners.backend_alone()) {
        sup.print("[NorvuPhone] Backend ready on port " + std::to_string(port) + " (attempt " +
                  std::to_string(attempt) + ")");
        return true;
      }
      if (!squatter_told) {
        std::string ids = joined_ids(owners.others);
        sup.print("[NorvuPhone] Port " + std::to_string(port) +
                  " answers, but not from the started backend (listener PID: " +
                  (ids.empty() ? std::string("unknown") : ids) + ")");
        squatter_told = true;
      }
    }
    if ((attempt - 1) % 10 == 0)
      sup.print("[NorvuPhone] Waiting for backend... (attempt " + std::to_string(attempt) + ")");
    sup.sleep(kWaitPause);
  }
  sup.print("[NorvuPhone] Backend failed to start after 30s");
  return false;
}

bool backend_alive(std::uint16_t port) { return backend_alive(port, Supervision::standard()); }

bool backend_alive(std::uint16_t port, const Supervision& sup) {
  auto pid = tracked_pid();
  if (!pid) return false;
  auto state = platform::query_child(static_cast<pid_t>(*pid));
  if (state.kind == platform::ChildState::running) return true;
  if (state.kind == platform::ChildState::exited) {
    const std::string ids = std::to_string(*pid) + " exited with code " +
                            std::to_string(state.exit_code);
    sup.print("[NorvuPhone] Watchdog: backend PID " + ids);
    append_watchdog_line("[Watchdog] Backend PID " + ids);
    return false;
  }
  return platform::loopback_connects(port, kAliveProbeTimeout);
}

void kill_backend(std::string_view reason) { kill_backend(reason, Supervision::standard()); }

void kill_backend(std::string_view reason, const Supervision& sup) {
  auto& state = supervision_state();
  auto pid_lock = state.backend_pid.lock();
  auto pid = std::exchange(state.backend_pid.unsafe_value(), std::nullopt);
  if (!pid) return;
  const std::string id = std::to_string(*pid);
  const std::string why = "reason=" + std::string(reason);
  sup.print("[NorvuPhone] Killing backend (PID: " + id + ") " + why);
  append_watchdog_line("[Watchdog] Killing backend PID " + id + " " + why);
  // Closing the job: the backend's process group goes with it.
  if (auto job = state.backend_job.take(); job && job->process_group > 0)
    platform::kill_process_group(job->process_group);
  // The taskkill stand-in: the process and its group, not awaited.
  platform::kill_process_tree(static_cast<pid_t>(*pid));
  if (platform::query_child(static_cast<pid_t>(*pid)).kind == platform::ChildState::running)
    platform::reap_child_later(static_cast<pid_t>(*pid));
}

bool restart_backend(std::uint16_t port) { return restart_backend(port, Supervision::standard()); }

bool restart_backend(std::uint16_t port, const Supervision& sup) {
  sup.print("[NorvuPhone] Watchdog: restarting backend on port " + std::to_string(port));
  kill_backend("watchdog-restart", sup);
  reclaim_port(port, sup);
  auto& state = supervision_state();
  auto resource_dir = state.resource_dir.get();
  auto app_data_dir = state.app_data_dir.get();
  auto child = sup.start(port, std::move(resource_dir), std::move(app_data_dir));
  if (!child) {
    sup.print("[NorvuPhone] Watchdog: failed to respawn backend");
    return false;
  }
  state.backend_pid.set(child->pid);
  sup.print("[NorvuPhone] Watchdog: backend respawned (PID: " + std::to_string(child->pid) + ")");
  return wait_for_backend(port, sup);
}

void backend_watchdog(std::uint16_t port, core::AppHandlePtr app) {
  backend_watchdog(port, std::move(app), Supervision::standard());
}

void backend_watchdog(std::uint16_t port, core::AppHandlePtr app, const Supervision& sup) {
  auto& state = supervision_state();
  auto alive = [&](std::uint16_t p) { return sup.alive ? sup.alive(p) : backend_alive(p, sup); };
  auto restart = [&](std::uint16_t p) {
    return sup.restart ? sup.restart(p) : restart_backend(p, sup);
  };
  sup.sleep(kWatchdogFirstPause);
  std::uint32_t checks = 0;
  std::uint32_t restarts = 0;
  while (true) {
    if (state.exiting.get()) {
      sup.print("[NorvuPhone] Watchdog: shutting down");
      return;
    }
    sup.sleep(restarts >= 3 ? kWatchdogSlowPeriod : kWatchdogPeriod);
    if (state.exiting.get()) return;
    if (!tracked_pid()) continue;
    if (alive(port)) {
      checks = 0;
      restarts = 0;
      continue;
    }
    ++checks;
    if (checks < 4) {
      sup.print("[NorvuPhone] Watchdog: health check failed (" + std::to_string(checks) +
                "/4), rechecking...");
      continue;
    }
    sup.print("[NorvuPhone] Watchdog: backend is dead (failed " + std::to_string(checks) +
              " checks), restarting...");
    checks = 0;
    if (restart(port)) {
      restarts = 0;
      if (app) app->emit_all("backend-restarted", boost::json::value(nullptr));
      sup.print("[NorvuPhone] Watchdog: backend restarted successfully");
    } else {
      if (restarts < UINT32_MAX) ++restarts;
      sup.print("[NorvuPhone] Watchdog: restart failed (" + std::to_string(restarts) +
                " consecutive)");
    }
  }
}

}  // namespace norvu::backend
