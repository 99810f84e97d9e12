// Test doubles for the capture sources: a page handle that records the events it is given,
// and a clock whose sleeps advance time at once.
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

#include "core/events.h"
#include "recap/sources/capture_clock.h"

namespace norvu::recap::testing {

// Records every emission with the time of a clock (the real one unless told otherwise).
class RecordingApp : public core::AppHandle {
 public:
  struct Event {
    std::string name;
    boost::json::value payload;
    std::uint64_t at_ms = 0;
    std::string state() const { return std::string(payload.at("state").as_string()); }
    std::optional<std::string> detail() const {
      const auto& d = payload.at("detail");
      if (d.is_null()) return std::nullopt;
      return std::string(d.as_string());
    }
    std::string channel() const { return std::string(payload.at("channel").as_string()); }
  };

  explicit RecordingApp(CaptureClock* clock = &system_capture_clock()) : clock_(clock) {}

  bool emit_all(std::string_view event, const boost::json::value& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload, clock_->now_ms()});
    }
    changed_.notify_all();
    return !fail_.load();
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // "state" or "state/detail" for each event, in order.
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.state() + (e.detail() ? "/" + *e.detail() : ""));
    return out;
  }
  // The clock's time of each event, in order.
  std::vector<std::uint64_t> times() const {
    std::vector<std::uint64_t> out;
    for (const auto& e : events()) out.push_back(e.at_ms);
    return out;
  }
  // Waits until some event satisfies pred.
  bool wait_for(const std::function<bool(const Event&)>& pred, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_)
        if (pred(e)) return true;
      return false;
    });
  }
  bool wait_for_state(const std::string& state, const std::optional<std::string>& detail,
                      std::chrono::milliseconds timeout) const {
    return wait_for([&](const Event& e) { return e.state() == state && (!detail || e.detail() == detail); },
                    timeout);
  }
  void set_failing(bool fail) { fail_ = fail; }

 private:
  CaptureClock* clock_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  std::atomic<bool> fail_{false};
};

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
