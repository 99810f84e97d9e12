// An asynchronous lock for coroutines on one event loop: waiters queue in arrival order and
// are handed the lock one at a time. Not re-entrant: a holder that asks again waits forever,
// so code that runs under it never takes it again. A waiter whose wait is cancelled (its
// task stopped) leaves the queue without the lock: acquire() then throws
// boost::system::system_error with operation_aborted, and the lock stays with its holder.
//
// Threading: every call on the loop's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <utility>

namespace zeph::auth {

class AsyncLock {
 public:
  class Guard {
   public:
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock();
    }

   private:
    AsyncLock* lock_;
  };

  // Waits until the lock is free and takes it; the Guard gives it back.
  boost::asio::awaitable<Guard> acquire();
  bool locked() const { return locked_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex)
        : timer(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };
  void unlock();

  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace zeph::auth
