// A value behind a lock of its own. A lock is held only to read, copy, take or replace the
// value. An exception thrown while a lock is held ends the process (the lock would otherwise
// be left "poisoned").
#pragma once

#include <mutex>
#include <utility>

namespace norvu::core {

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

}  // namespace norvu::core
