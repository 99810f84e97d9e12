// Starts a program for a black-box test, collects its standard output and error, waits for
// or kills it. The child runs in its own process group and is killed with it when the test's
// handle goes away, so no test leaves a process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvu::test {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // The child's environment: the test's own environment with these changes. A value of
  // std::nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  bool clear_env = false;  // start from an empty environment instead of the test's own
  std::string cwd;         // empty: the test's working folder
};

class ChildProcess {
 public:
  explicit ChildProcess(ChildOptions options);
  ~ChildProcess();  // SIGKILL to the group when still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;  // everything read from standard output so far
  std::string err() const;  // everything read from standard error so far

  // Waits until the output stream holds `needle`.
  bool wait_for_out(const std::string& needle, std::chrono::milliseconds timeout) const;
  bool wait_for_err(const std::string& needle, std::chrono::milliseconds timeout) const;
  // Waits until both output streams have reached their end (the child and everything it
  // started have closed them), so out() and err() hold every byte written.
  bool wait_for_output_end(std::chrono::milliseconds timeout) const;

  // Waits for the child to end; its exit status (128 + n for a signal n), or nullopt on
  // time-out. Once it has ended, out() and err() hold everything it wrote (unless a
  // grandchild keeps the pipes open for longer than a short grace period).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  void signal(int sig);        // to the child alone
  void kill_group(int sig = 9);  // to its process group

 private:
  void reader(int fd, std::string* sink);
  void report_sanitizer_findings() const;

  std::string program_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable readers_cv_;
  int readers_done_ = 0;  // readers that have seen the end of their stream; under mutex_
  bool drained_ = false;
  std::string out_, err_;
  std::thread out_thread_, err_thread_;
};

}  // namespace norvu::test
