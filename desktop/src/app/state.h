// Process-wide state of the desktop program: one item per field, each behind a lock of its
// own. A lock is held only to read, copy, take or replace its item. An exception thrown while
// a lock is held ends the process (the lock would otherwise be left "poisoned").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace norvu::app {

template <typename T>
class Guarded {
 public:
  explicit Guarded(T initial = T{}) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn with the item under its lock. noexcept: a failure inside terminates the process.
  template <typename Fn>
  decltype(auto) with(Fn&& fn) noexcept {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }
  T get() noexcept {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) noexcept {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Takes the item out, leaving a default-constructed one (absent for optionals).
  T take() noexcept {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  // For code that must hold this lock while taking another (kill_backend only).
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  T& unsafe_value() { return value_; }

 private:
  std::mutex mutex_;
  T value_;
};

// The stand-in for the kill-on-close job: the backend runs in a process group of its own,
// and closing the job kills that group.
struct BackendJob {
  pid_t process_group = 0;
};

struct AppState {
  Guarded<std::uint16_t> backend_port{18741};
  Guarded<std::optional<std::string>> backend_token;
  Guarded<std::optional<std::uint32_t>> backend_pid;
  Guarded<std::optional<std::filesystem::path>> resource_dir;
  Guarded<std::optional<std::filesystem::path>> app_data_dir;
  Guarded<std::optional<BackendJob>> backend_job;
  Guarded<bool> exiting{false};
};

// The one instance, alive for the whole run.
AppState& app_state();

}  // namespace norvu::app
