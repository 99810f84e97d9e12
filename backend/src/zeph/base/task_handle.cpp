#include "zeph/base/task_handle.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "zeph/base/tasks.h"

namespace zeph {
namespace asio = boost::asio;

namespace {
bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}
}  // namespace

TaskHandle TaskHandle::start(const asio::any_io_executor& ex, asio::awaitable<void> task,
                             std::string name) {
  TaskHandle h;
  h.state_ = std::make_shared<State>();
  auto st = h.state_;
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(
                     st->signal.slot(), [st, name = std::move(name)](std::exception_ptr e) {
                       st->done = true;
                       if (e && !is_cancellation(e)) {
                         st->failure = e;
                         log_unretrieved_failure(name, e);
                       }
                       auto waiters = std::move(st->waiters);
                       for (auto& t : waiters) t->cancel();
                     }));
  return h;
}

void TaskHandle::cancel() {
  if (state_ && !state_->done) state_->signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> TaskHandle::wait() const {
  auto st = state_;
  if (!st || st->done) co_return;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  st->waiters.push_back(timer);
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  std::erase(st->waiters, timer);
  if (!st->done) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> sleep_seconds(double seconds) {
  asio::steady_timer t(co_await asio::this_coro::executor,
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds)));
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace zeph
