// Small test helpers: temporary folders, free loopback ports, waiting for a port, files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvu::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "norvu-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// True once something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout);
bool port_accepts(std::uint16_t port);

// Sets (or, with a null value, removes) one environment variable of this process for the
// scope, and puts back what was there before.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls pred every 10 ms until it holds or the time runs out.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

std::string read_file(const std::filesystem::path& path);

// Several variables at once (std::nullopt removes one), for example a rig's env().
class ScopedEnvs {
 public:
  explicit ScopedEnvs(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars)
      set_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value ? value->c_str() : nullptr));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> set_;
};
void write_file(const std::filesystem::path& path, const std::string& text);

// Processor time (user + system) that process `pid` has used so far, in seconds (from
// /proc/{pid}/stat); 0 when it cannot be read.
double pid_cpu_seconds(int pid);
// A field of /proc/PID/status in kB ("VmRSS:", "VmHWM:", "RssAnon:"), or -1 when the process
// is gone.
long status_kb(int pid, const std::string& field);
// How many bytes a process's memory grows by for each byte it uses in this build: with
// ThreadSanitizer its shadow memory comes on top, several bytes for each.
#if defined(__SANITIZE_THREAD__)
inline constexpr long kMemoryGrowthFactor = 5;
#else
inline constexpr long kMemoryGrowthFactor = 1;
#endif
// Starts the process's "VmHWM:" afresh from its resident size now (/proc/PID/clear_refs).
void reset_peak_memory(int pid);

}  // namespace norvu::test
