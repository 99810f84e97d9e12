// An event channel that records what the bridges send, as the JSON text the page would get,
// and can be told to refuse deliveries after a number of them, or to have no room for more
// (as a page that does not keep up) until it is let go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/events.h"

namespace norvu::test {

class RecordingChannel : public core::EventChannel {
 public:
  explicit RecordingChannel(std::size_t accept = std::numeric_limits<std::size_t>::max())
      : accept_(accept) {}

  bool send(const boost::json::value& message) override {
    return record(boost::json::serialize(message));
  }
  // Text records are kept exactly as they came.
  bool send_text(std::string json_text) override { return record(std::move(json_text)); }

  void when_room(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      if (full_) {
        waiting_.push_back(std::move(fn));
        cv_.notify_all();
        return;
      }
    }
    fn();
  }
  // From now on the channel has no room: senders wait.
  void fill() {
    std::lock_guard lock(mutex_);
    full_ = true;
  }
  // Room again: the waiting senders go on, run on this thread.
  void let_go() {
    std::vector<std::function<void()>> go;
    {
      std::lock_guard lock(mutex_);
      full_ = false;
      go.swap(waiting_);
    }
    for (auto& fn : go) fn();
  }
  bool wait_waiting(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return !waiting_.empty(); });
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  std::vector<boost::json::object> parsed() {
    std::vector<boost::json::object> out;
    for (const auto& e : events()) out.push_back(boost::json::parse(e).as_object());
    return out;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : parsed()) out.emplace_back(e.at("kind").as_string().c_str());
    return out;
  }

  // Waits until pred(events) holds.
  bool wait(const std::function<bool(const std::vector<std::string>&)>& pred,
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  }
  bool wait_count(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait([n](const auto& ev) { return ev.size() >= n; }, timeout);
  }
  // Waits for an event of one of the kinds that end a stream.
  bool wait_kind(const std::string& kind,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const std::string needle = "{\"kind\":\"" + kind + "\"";
    return wait(
        [&](const auto& ev) {
          for (const auto& e : ev)
            if (e.rfind(needle, 0) == 0) return true;
          return false;
        },
        timeout);
  }
  bool wait_attempts(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return attempts_ >= n; });
  }

 private:
  bool record(std::string text) {
    std::lock_guard lock(mutex_);
    ++attempts_;
    if (events_.size() >= accept_) {
      cv_.notify_all();
      return false;
    }
    events_.push_back(std::move(text));
    cv_.notify_all();
    return true;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::size_t accept_;
  std::size_t attempts_ = 0;
  bool full_ = false;
  std::vector<std::function<void()>> waiting_;
};

inline std::string bytes_of(const boost::json::value& data) {
  std::string out;
  for (const auto& v : data.as_array()) out.push_back(static_cast<char>(v.to_number<int>()));
  return out;
}

}  // namespace norvu::test
