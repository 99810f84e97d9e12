// Process stand-ins for the backend's supervision: the backend's process group (our stand-in
// for a kill-on-close job), killing a process tree, and the liveness of our own child through
// waitpid(WNOHANG). Safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace norvu::platform {

// SIGKILL to every process of the group. Refuses group ids below 2 and this process's own
// group. True when the signal was sent.
bool kill_process_group(pid_t process_group);

// Ends a process and everything it started at once: the whole group when the process leads a
// group of its own, otherwise the process alone. Does not wait. True when a signal was sent.
bool kill_process_tree(pid_t pid);

struct ChildState {
  enum Kind { running, exited, unknown } kind = unknown;
  // For exited: the exit status, or 128 + the signal number for a child ended by a signal.
  std::uint32_t exit_code = 0;
};

// The state of a child of this process, without blocking. A child that has ended is reaped
// here; its exit code is remembered, so later queries of the same id answer the same. unknown:
// the id is not (or no longer) a child of this process that can be queried.
ChildState query_child(pid_t pid);

// Reaps the child on a thread of its own once it ends, so a killed child leaves no zombie.
void reap_child_later(pid_t pid);

}  // namespace norvu::platform
