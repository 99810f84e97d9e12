// The libpulse client layer's base: a threaded main loop with its scoped lock, a connected
// context on it, and waits with deadlines.
//
// Threads: every libpulse call on a context or stream made here needs the loop's lock
// (`PulseLock`), except from callbacks, which run on the loop's own thread with the lock
// already held. Callbacks never block; they only record what happened and signal the loop.
#pragma once

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

#include <cassert>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace norvu::platform {

// A libpulse error code (PA_ERR_*), 0 for none.
struct PulseError {
  int code = 0;
  std::string text() const;  // the library's own description
};

template <typename T>
struct PulseResult {
  std::optional<T> value;
  PulseError error;
  explicit operator bool() const { return value.has_value(); }
  static PulseResult fail(int code) { return {std::nullopt, PulseError{code}}; }
};

class PulseMainLoop {
 public:
  // A started loop whose thread carries `name`; nullptr when libpulse cannot make one.
  static std::unique_ptr<PulseMainLoop> start(const char* name);
  ~PulseMainLoop();  // stops the thread; call without the lock
  PulseMainLoop(const PulseMainLoop&) = delete;
  PulseMainLoop& operator=(const PulseMainLoop&) = delete;

  pa_threaded_mainloop* get() const { return loop_; }
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // With the lock held: waits until `done()` holds or `timeout` has passed; returns done().
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

 private:
  explicit PulseMainLoop(pa_threaded_mainloop* loop) : loop_(loop) {}
  pa_threaded_mainloop* loop_;
};

// Scoped lock of a threaded main loop. Never taken on the loop's own thread.
class PulseLock {
 public:
  // Never on the loop's own thread: its callbacks already hold the lock, and taking it there
  // deadlocks (checked in debug builds).
  explicit PulseLock(PulseMainLoop& loop) : loop_(loop.get()) {
    assert(!pa_threaded_mainloop_in_thread(loop_) && "PulseLock taken on the PulseAudio loop's own thread");
    pa_threaded_mainloop_lock(loop_);
  }
  ~PulseLock() { pa_threaded_mainloop_unlock(loop_); }
  PulseLock(const PulseLock&) = delete;
  PulseLock& operator=(const PulseLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

struct PulseOperationUnref {
  void operator()(pa_operation* op) const { pa_operation_unref(op); }
};
using PulseOperationPtr = std::unique_ptr<pa_operation, PulseOperationUnref>;

// A context connected to the default server (PULSE_SERVER and the client configuration
// decide which), never autospawning one, on a loop of its own. Released: the context is
// disconnected under the lock, then the loop stops.
class PulseConnection {
 public:
  static PulseResult<std::unique_ptr<PulseConnection>> connect(const char* client_name,
                                                               std::chrono::milliseconds timeout);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  PulseMainLoop& loop() { return *loop_; }
  pa_context* context() const { return context_; }
  // With the lock held.
  bool alive() const;
  int last_error() const;  // pa_context_errno, PA_ERR_UNKNOWN when that is 0

  // With the lock held: waits for `op` to finish (true) or cancels it at the deadline.
  bool wait_operation(pa_operation* op, std::chrono::milliseconds timeout);

 private:
  PulseConnection(std::unique_ptr<PulseMainLoop> loop, pa_context* context)
      : loop_(std::move(loop)), context_(context) {}
  static void on_state(pa_context* context, void* user_data);  // loop thread

  std::unique_ptr<PulseMainLoop> loop_;
  pa_context* context_;
};

}  // namespace norvu::platform
