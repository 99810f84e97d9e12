// The desktop tests' application handle: records every event it is given (name, payload and
// the time of a clock), can be told to report its emissions as failed, and waits for events.
// Header-only: only the desktop's tests and benchmarks include it.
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
#include <string_view>
#include <vector>

#include "core/events.h"

namespace norvu::test {

class RecordingApp : public core::AppHandle {
 public:
  struct Event {
    std::string name;
    boost::json::value payload;
    std::uint64_t at_ms = 0;  // the clock's time of the emission
    std::string text() const { return boost::json::serialize(payload); }
    // Fields of the health records.
    std::string state() const { return std::string(payload.at("state").as_string()); }
    std::string channel() const { return std::string(payload.at("channel").as_string()); }
    std::optional<std::string> detail() const {
      const auto& d = payload.at("detail");
      if (d.is_null()) return std::nullopt;
      return std::string(d.as_string());
    }
  };
  using NowMs = std::function<std::uint64_t()>;

  // Without a clock, the steady clock's milliseconds.
  explicit RecordingApp(NowMs now_ms = {}) : now_ms_(std::move(now_ms)) {
    if (!now_ms_)
      now_ms_ = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
      };
  }

  bool emit_all(std::string_view event, const boost::json::value& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload, now_ms_()});
    }
    changed_.notify_all();
    return !fail_.load();
  }
  // While failing, every emission is recorded but reported as not delivered.
  void set_failing(bool fail) { fail_ = fail; }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // "name:payload" for each event, the payload as JSON text.
  std::vector<std::string> described() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name + ":" + e.text());
    return out;
  }
  // Payloads of one event name as JSON text, in order.
  std::vector<std::string> payloads(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.name == name) out.push_back(e.text());
    return out;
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
  // Waits for an event of this name with this payload (as JSON text).
  bool wait_for(const std::string& name, const std::string& payload,
                std::chrono::milliseconds timeout) const {
    return wait_for([&](const Event& e) { return e.name == name && e.text() == payload; }, timeout);
  }
  bool wait_for_state(const std::string& state, const std::optional<std::string>& detail,
                      std::chrono::milliseconds timeout) const {
    return wait_for([&](const Event& e) { return e.state() == state && (!detail || e.detail() == detail); },
                    timeout);
  }

 private:
  NowMs now_ms_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  std::atomic<bool> fail_{false};
};

}  // namespace norvu::test
