#include "zeph/auth/async_lock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zeph::auth {

boost::asio::awaitable<AsyncLock::Guard> AsyncLock::acquire() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(
      executor, boost::asio::steady_timer::time_point::max());
  waiters_.push_back(timer);
  // unlock() hands the lock over by cancelling this waiter's timer; locked_ stays true.
  co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return Guard(this);
}

void AsyncLock::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->cancel();
}

}  // namespace zeph::auth
