// Background tasks of the event loop. `keep` starts a long-running coroutine and holds it in
// a set until it ends, so nothing drops a running loop; `spawn_detached` starts one that
// nobody awaits. A failure that escapes either is logged as an error line (the loop's
// message, then the failure's type and text); it never ends the process.
//
// Threading: event loop only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace zeph {

class BackgroundTasks {
 public:
  explicit BackgroundTasks(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ~BackgroundTasks();
  // Starts `task` and keeps it until it completes. Returns its id.
  std::uint64_t keep(std::string name, boost::asio::awaitable<void> task);
  std::size_t size() const { return tasks_.size(); }
  bool running(std::uint64_t id) const { return tasks_.count(id) != 0; }
  // Asks every kept task to stop (its next wait ends with operation_aborted).
  void cancel_all();

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<boost::asio::cancellation_signal> cancel;
  };
  boost::asio::any_io_executor ex_;
  std::map<std::uint64_t, Entry> tasks_;
  std::uint64_t next_ = 1;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Starts a coroutine that nobody awaits; a failure is logged.
void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                    std::string name = "task");

// The error line for a failure that nobody awaited.
void log_unretrieved_failure(const std::string& name, std::exception_ptr e);

}  // namespace zeph
