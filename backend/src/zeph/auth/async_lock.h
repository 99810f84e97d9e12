// An asynchronous lock for coroutines on one event loop: waiters queue in arrival order and
// are handed the lock one at a time. Not re-entrant: a holder that asks again waits forever,
// so code that runs under it never takes it again.
//
// Threading: every call on the loop's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>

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

 private:
  void unlock();

  bool locked_ = false;
  std::deque<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace zeph::auth
