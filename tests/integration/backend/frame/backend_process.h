// Starts the real backend service `main` for a black-box test: a temporary data folder, a
// free port, the backend token, and an environment cleared of the service's own variables.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/http_client.h"
#include "support/test_env.h"

namespace norvu::test {

// Query values that come close to `token` but are not it, each with what it is: a short and
// a long prefix, the token with a character added, in another letter case, and empty.
std::vector<std::pair<std::string, std::string>> near_miss_tokens(const std::string& token);

class BackendProcess {
 public:
  struct Options {
    std::string token = "test-token-0123456789abcdef";
    std::map<std::string, std::optional<std::string>> env;  // extra changes
    std::vector<std::string> args;                          // extra arguments
    // A program that runs the service (and becomes it by exec), with its arguments:
    // {"/usr/bin/prlimit", "--nofile=1024:1024"}.
    std::vector<std::string> runner;
    bool wait = true;                                       // wait for the port
  };

  BackendProcess() : BackendProcess(Options{}) {}
  explicit BackendProcess(Options options, const std::filesystem::path* data_dir = nullptr);

  // Starts (again) with the same data folder and port (a new port when another program took
  // it first). With `wait`, true once this process listens on port().
  bool start();
  std::optional<int> stop(int sig = 2);

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return options_.token; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  ChildProcess& proc() { return *proc_; }
  std::string err() const { return proc_ ? proc_->err() : std::string(); }
  std::string out() const { return proc_ ? proc_->out() : std::string(); }
  // Standard error of the ended process, every byte of it (waits for the stream's end).
  std::string final_err() const;

  HttpResponse get(const std::string& target, bool with_token = true);
  HttpResponse request(const std::string& method, const std::string& target,
                       const std::string& body = {}, bool with_token = true);

 private:
  bool launch();

  Options options_;
  std::unique_ptr<TempDir> temp_;
  std::filesystem::path data_dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> proc_;
};

// The rows of the appsetting table of a database file (key -> value).
std::map<std::string, std::string> read_rows(const std::filesystem::path& db_file);
// Creates the appsetting table in db_file and writes the rows.
void write_rows(const std::filesystem::path& db_file,
                const std::map<std::string, std::string>& rows);

}  // namespace norvu::test
