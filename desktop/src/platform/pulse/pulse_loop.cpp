#include "platform/pulse/pulse_loop.h"

#include <pulse/error.h>
#include <pulse/timeval.h>

namespace norvu::platform {

std::string PulseError::text() const { return pa_strerror(code); }

std::unique_ptr<PulseMainLoop> PulseMainLoop::start(const char* name) {
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  if (!loop) return nullptr;
  pa_threaded_mainloop_set_name(loop, name);
  if (pa_threaded_mainloop_start(loop) < 0) {
    pa_threaded_mainloop_free(loop);
    return nullptr;
  }
  return std::unique_ptr<PulseMainLoop>(new PulseMainLoop(loop));
}

PulseMainLoop::~PulseMainLoop() {
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

namespace {
struct DeadlineTimer {
  pa_threaded_mainloop* loop;
  bool fired = false;
  // Loop thread: marks the deadline and wakes the waiter.
  static void on_time(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user_data) {
    auto* self = static_cast<DeadlineTimer*>(user_data);
    self->fired = true;
    pa_threaded_mainloop_signal(self->loop, 0);
  }
};
}  // namespace

bool PulseMainLoop::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (done()) return true;
  DeadlineTimer timer{loop_};
  struct timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(&when, static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
  pa_mainloop_api* a = api();
  pa_time_event* event = a->time_new(a, &when, &DeadlineTimer::on_time, &timer);
  while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop_);
  a->time_free(event);
  return done();
}

PulseResult<std::unique_ptr<PulseConnection>> PulseConnection::connect(const char* client_name,
                                                                       std::chrono::milliseconds timeout) {
  using R = PulseResult<std::unique_ptr<PulseConnection>>;
  auto loop = PulseMainLoop::start(client_name);
  if (!loop) return R::fail(PA_ERR_INTERNAL);
  pa_context* context = nullptr;
  {
    PulseLock lock(*loop);
    context = pa_context_new(loop->api(), client_name);
    if (!context) return R::fail(PA_ERR_INTERNAL);
  }
  std::unique_ptr<PulseConnection> connection(new PulseConnection(std::move(loop), context));
  PulseLock lock(connection->loop());
  pa_context_set_state_callback(context, &PulseConnection::on_state, connection.get());
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return R::fail(connection->last_error());
  auto settled = [&] {
    const pa_context_state_t s = pa_context_get_state(context);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  };
  if (!connection->loop().wait_until(settled, timeout)) return R::fail(PA_ERR_TIMEOUT);
  if (pa_context_get_state(context) != PA_CONTEXT_READY) return R::fail(connection->last_error());
  return R{std::move(connection), {}};
}

PulseConnection::~PulseConnection() {
  {
    PulseLock lock(*loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  loop_.reset();
}

void PulseConnection::on_state(pa_context* context, void* user_data) {
  static_cast<PulseConnection*>(user_data)->loop_->signal();
}

bool PulseConnection::alive() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

int PulseConnection::last_error() const {
  const int code = pa_context_errno(context_);
  return code == 0 ? PA_ERR_UNKNOWN : code;
}

bool PulseConnection::wait_operation(pa_operation* op, std::chrono::milliseconds timeout) {
  const bool finished = loop_->wait_until(
      [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !alive(); }, timeout);
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    pa_operation_cancel(op);
    return false;
  }
  return finished && pa_operation_get_state(op) == PA_OPERATION_DONE;
}

}  // namespace norvu::platform
