// Test doubles for the capture sources: the recording page handle (support/recording_app.h),
// a clock whose sleeps advance time at once, and a collector of log lines.
#pragma once

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_app.h"
#include "recap/sources/capture_clock.h"

namespace norvu::recap::testing {

// Records every emission; give it a clock's now_ms() to record that clock's time.
using RecordingApp = test::RecordingApp;

// Time moves only when someone sleeps; each sleep returns at once. on_advance runs after each
// step on the sleeping thread.
class FakeClock : public CaptureClock {
 public:
  std::uint64_t now_ms() override { return now_.load(); }
  void sleep_ms(std::uint64_t ms) override {
    now_ += ms;
    if (on_advance) on_advance(now_.load());
    std::this_thread::yield();
  }
  void set(std::uint64_t ms) { now_ = ms; }
  std::function<void(std::uint64_t now)> on_advance;

 private:
  std::atomic<std::uint64_t> now_{1000};
};

// Collects log lines.
struct LogLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  CaptureLog sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
  bool contains(const std::string& needle) {
    for (const auto& l : snapshot())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
};

}  // namespace norvu::recap::testing
