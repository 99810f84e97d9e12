#include "platform/process_group.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace norvu::platform {

namespace {

// Runs jobs on one thread that lives until the process ends.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: its thread outlives main()
    return *spawner;
  }

  Result<Spawned> run(const SpawnSpec& spec) {
    std::packaged_task<Result<Spawned>()> task([&] { return spawn_now(spec); });
    auto future = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    ready_.notify_one();
    return future.get();
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    for (;;) {
      std::packaged_task<Result<Spawned>()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  static Result<Spawned> spawn_now(const SpawnSpec& spec) {
    // Everything the child needs is made before fork: after it only async-signal-safe calls.
    std::vector<std::string> argv_store;
    argv_store.push_back(spec.program);
    argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = spec.env;
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, status_pipe[2] = {-1, -1};
    auto close_all = [&] {
      for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], status_pipe[0],
                     status_pipe[1]})
        if (fd >= 0) ::close(fd);
    };
    if (::pipe2(status_pipe, O_CLOEXEC) != 0 ||
        (spec.pipe_output &&
         (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0))) {
      int e = errno;
      close_all();
      return error(std::strerror(e));
    }
    const pid_t parent = ::getpid();
    const pid_t group = spec.join_group.value_or(0);
    const char* cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();

    pid_t pid = ::fork();
    if (pid < 0) {
      int e = errno;
      close_all();
      return error(std::strerror(e));
    }
    if (pid == 0) {
      if (group <= 0 || ::setpgid(0, group) != 0) ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (spec.pipe_output) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
      }
      int e = 0;
      if (cwd && ::chdir(cwd) != 0) e = errno;
      if (e == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        e = errno;
      }
      ssize_t ignored = ::write(status_pipe[1], &e, sizeof e);
      (void)ignored;
      ::_exit(127);
    }
    // Parent: the child reports a failed chdir or exec through the status pipe; a clean exec
    // closes it.
    ::close(status_pipe[1]);
    status_pipe[1] = -1;
    int child_errno = 0;
    ssize_t n;
    do {
      n = ::read(status_pipe[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    status_pipe[0] = -1;
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
      ::waitpid(pid, nullptr, 0);
      close_all();
      return error(std::strerror(child_errno));
    }
    Spawned child;
    child.pid = pid;
    if (spec.pipe_output) {
      ::close(out_pipe[1]);
      ::close(err_pipe[1]);
      child.stdout_fd = out_pipe[0];
      child.stderr_fd = err_pipe[0];
    }
    return child;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<Result<Spawned>()>> jobs_;
};

}  // namespace

Result<Spawned> spawn_in_group(const SpawnSpec& spec) { return Spawner::instance().run(spec); }

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string key = entry.substr(0, eq);
    if (vars.emplace(key, entry.substr(eq + 1)).second) order.push_back(key);
  }
  for (const auto& [k, v] : overrides) {
    if (vars.find(k) == vars.end()) order.push_back(k);
    vars[k] = v;
  }
  std::vector<std::string> env;
  env.reserve(order.size());
  for (const auto& k : order) env.push_back(k + "=" + vars[k]);
  return env;
}

}  // namespace norvu::platform
