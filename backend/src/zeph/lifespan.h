// Start-up and shutdown of the service, in their fixed order: the introductory lines, PATH
// enrichment, the critical block (data folder, "startup_error.txt", the store and its app
// settings), the sign-in tokens, then the deferred start beside serving.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <memory>
#include <string>

namespace zeph {
struct App;

// The critical block and what precedes it. False when the critical block failed (the error
// file is written and the critical line logged): the service must not serve.
bool lifespan_start(App& app);

class DeferredStart;

// After the critical block, on the loop: the sign-in tokens (when configured), "Core init
// done", the deferred start as a task.
boost::asio::awaitable<void> lifespan_continue(App& app, DeferredStart& deferred);

// The deferred start, as a cancellable task of its own.
class DeferredStart {
 public:
  void start(App& app);
  bool running() const { return *running_; }
  void cancel();

 private:
  std::shared_ptr<bool> running_ = std::make_shared<bool>(false);
  std::shared_ptr<boost::asio::cancellation_signal> cancel_ =
      std::make_shared<boost::asio::cancellation_signal>();
};

boost::asio::awaitable<void> deferred_init(App& app);

// Shutdown when the server stops on its own: the deferred start cancelled, the engine
// disposed of, "Ostrel shutdown complete".
void lifespan_shutdown(App& app, DeferredStart& deferred);

// Writes DATA_DIR/"startup_error.txt" (failures ignored).
void write_startup_error(const std::string& data_dir, const std::string& type,
                         const std::string& message, const std::string& trace);

}  // namespace zeph
