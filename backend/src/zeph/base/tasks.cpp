#include "zeph/base/tasks.h"

#include <spdlog/spdlog.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include "zeph/base/log.h"

namespace zeph {
namespace asio = boost::asio;

void log_unretrieved_failure(const std::string& name, std::exception_ptr e) {
  if (!e) {
    SPDLOG_ERROR("Task exception was never retrieved ({})", name);
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    if (ex.code() == asio::error::operation_aborted) return;  // cancelled: not a failure
    SPDLOG_ERROR("Task exception was never retrieved ({}): {}: {}", name, exception_type_name(ex),
                 ex.what());
  } catch (const std::exception& ex) {
    SPDLOG_ERROR("Task exception was never retrieved ({}): {}: {}", name, exception_type_name(ex),
                 ex.what());
  } catch (...) {
    SPDLOG_ERROR("Task exception was never retrieved ({})", name);
  }
}

BackgroundTasks::~BackgroundTasks() { *alive_ = false; }

std::uint64_t BackgroundTasks::keep(std::string name, asio::awaitable<void> task) {
  auto id = next_++;
  auto signal = std::make_shared<asio::cancellation_signal>();
  tasks_.emplace(id, Entry{name, signal});
  asio::co_spawn(
      ex_, std::move(task),
      asio::bind_cancellation_slot(signal->slot(),
                                   [this, id, name, signal, alive = alive_](std::exception_ptr e) {
                                     if (e) log_unretrieved_failure(name, e);
                                     if (*alive) tasks_.erase(id);
                                   }));
  return id;
}

void BackgroundTasks::cancel_all() {
  // Copy first: a task may end (and leave the set) while it is being cancelled.
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
  for (auto& [id, e] : tasks_) signals.push_back(e.cancel);
  for (auto& s : signals) s->emit(asio::cancellation_type::terminal);
}

void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e) log_unretrieved_failure(name, e);
  });
}

}  // namespace zeph
