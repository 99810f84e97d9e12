// Child processes in a process group of their own, the stand-in for a kill-on-close job.
// Every child is made by one long-lived spawner thread, because the kernel's parent-death
// signal (SIGKILL here) follows the thread that forked: children of a short-lived thread would
// die with it. A child therefore dies with the desktop program however it ends, and killing
// its group ends everything it started.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace norvu::platform {

struct SpawnSpec {
  std::string program;             // path of the executable
  std::vector<std::string> args;   // arguments after argv[0]
  std::string cwd;                 // working folder; empty: inherited
  std::vector<std::string> env;    // the whole environment, "KEY=VALUE"
  bool pipe_output = false;        // standard output and error to new pipes
  std::optional<pid_t> join_group; // an existing group to join; a new group when it is gone
};

struct Spawned {
  pid_t pid = -1;
  int stdout_fd = -1;  // read ends when pipe_output, else -1
  int stderr_fd = -1;
};

// Starts the child; the error is the system's description of why it could not run.
Result<Spawned> spawn_in_group(const SpawnSpec& spec);

// The environment of this process with the given variables set on top, as "KEY=VALUE".
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides);

}  // namespace norvu::platform
