// A thread that is asked to stop through its std::stop_token and joined when its handle goes.
// The body takes the token as its first argument and checks it at its own pace.
//
// Threads: stop() may be called from any thread, and more than once: the first call asks the
// thread to stop and joins it (the others find nothing left to join). Called on the thread
// itself it only asks.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace norvu::core {

class StoppableThread {
 public:
  StoppableThread() = default;
  explicit StoppableThread(std::jthread thread) : state_(std::make_unique<State>()) {
    state_->thread = std::move(thread);
  }
  StoppableThread(StoppableThread&&) noexcept = default;
  StoppableThread& operator=(StoppableThread&& other) noexcept {
    if (this != &other) {
      stop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~StoppableThread() { stop(); }

  void stop() {
    if (!state_) return;
    std::jthread thread;
    {
      std::lock_guard lock(state_->mutex);
      state_->thread.request_stop();
      if (state_->thread.get_id() == std::this_thread::get_id()) return;
      thread = std::move(state_->thread);
    }
    if (thread.joinable()) thread.join();
  }

 private:
  struct State {
    std::mutex mutex;
    std::jthread thread;  // under mutex; taken out once by stop()
  };
  std::unique_ptr<State> state_;
};

}  // namespace norvu::core
