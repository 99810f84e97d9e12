#include "zeph/auth/async_lock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace zeph::auth {

boost::asio::awaitable<AsyncLock::Guard> AsyncLock::acquire() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
  waiters_.push_back(waiter);
  // unlock() hands the lock over by marking this waiter and cancelling its timer; locked_
  // stays true. Any other end of the wait is a cancellation of the waiting task.
  co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (!waiter->granted) {
    std::erase(waiters_, waiter);
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return Guard(this);
}

void AsyncLock::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

}  // namespace zeph::auth
