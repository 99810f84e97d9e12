#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "support/test_env.h"

extern char** environ;

namespace norvu::test {

ChildProcess::ChildProcess(ChildOptions options) {
  std::map<std::string, std::string> env;
  if (!options.clear_env) {
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (auto& [k, v] : options.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  program_ = options.argv.empty() ? std::string() : options.argv.front();
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : options.argv) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setpgid(0, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  setpgid(pid_, pid_);
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_thread_ = std::thread([this, fd = out_pipe[0]] { reader(fd, &out_); });
  err_thread_ = std::thread([this, fd = err_pipe[0]] { reader(fd, &err_); });
}

ChildProcess::~ChildProcess() {
  if (running()) kill_group(SIGKILL);
  wait(std::chrono::seconds(10));
  // Grandchildren may hold the pipes open; the group kill above ends them too.
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  report_sanitizer_findings();
}

void ChildProcess::report_sanitizer_findings() const {
  // A program built with ThreadSanitizer (the backend in the tsan build) writes its reports to
  // standard error and, with halt_on_error, ends; only this handle has seen that stream, so
  // the test that started the program fails here with the report in full.
  std::lock_guard lock(mutex_);
  for (const char* marker : {"WARNING: ThreadSanitizer:", "FATAL: ThreadSanitizer"}) {
    auto at = err_.find(marker);
    if (at == std::string::npos) continue;
    auto start = err_.rfind("==================", at);
    ADD_FAILURE() << program_ << " (pid " << pid_ << ") reported:\n"
                  << err_.substr(start == std::string::npos ? at : start);
    return;
  }
}

void ChildProcess::reader(int fd, std::string* sink) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    sink->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  ++readers_done_;
  readers_cv_.notify_all();
}

std::string ChildProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool ChildProcess::wait_for_out(const std::string& needle, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return out().find(needle) != std::string::npos; }, timeout);
}

bool ChildProcess::wait_for_err(const std::string& needle, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return err().find(needle) != std::string::npos; }, timeout);
}

bool ChildProcess::wait_for_output_end(std::chrono::milliseconds timeout) const {
  return wait_until(
      [&] {
        std::lock_guard lock(mutex_);
        return readers_done_ == 2;
      },
      timeout);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  wait_until(
      [&] {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        }
        if (r < 0) {
          status_ = -1;
          return true;
        }
        return false;
      },
      timeout);
  if (status_ && !drained_) {
    // The child has gone, but its last output may still be on its way through the reader
    // threads: a caller that reads out() next must see all of it.
    drained_ = true;
    std::unique_lock lock(mutex_);
    readers_cv_.wait_for(lock, std::chrono::seconds(2), [&] { return readers_done_ == 2; });
  }
  return status_;
}

bool ChildProcess::running() { return !wait(std::chrono::milliseconds(0)).has_value() && pid_ > 0; }

void ChildProcess::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

void ChildProcess::kill_group(int sig) { ::kill(-pid_, sig); }

}  // namespace norvu::test
