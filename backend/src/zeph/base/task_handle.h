// One coroutine started on the event loop that others can cancel and wait for: the relay's
// three loops and the recap route's stall watcher. Unlike `BackgroundTasks::keep`, each task
// has its own handle: `cancel` ends the wait it is in (terminal cancellation), `wait` returns
// once it has ended, and the failure it ended with (other than its cancellation) stays
// readable. A failure is also logged when it happens, as for any task nobody awaits.
//
// Threading: event loop only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace zeph {

class TaskHandle {
 public:
  TaskHandle() = default;
  static TaskHandle start(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                          std::string name);

  explicit operator bool() const { return state_ != nullptr; }
  bool done() const { return !state_ || state_->done; }
  // Cancels the operation the task waits on; the task ends at that point.
  void cancel();
  // Returns once the task has ended; a cancelled wait throws operation_aborted.
  boost::asio::awaitable<void> wait() const;
  // The failure the task ended with; null when it returned or was cancelled.
  std::exception_ptr failure() const { return state_ ? state_->failure : nullptr; }

 private:
  struct State {
    bool done = false;
    std::exception_ptr failure;
    boost::asio::cancellation_signal signal;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters;
  };
  std::shared_ptr<State> state_;
};

// Waits `seconds` on a steady timer of the calling coroutine's executor; a cancelled wait
// throws operation_aborted.
boost::asio::awaitable<void> sleep_seconds(double seconds);

}  // namespace zeph
