#include "platform/pulse/pulse_playback_watch.h"

#include <pulse/def.h>

namespace norvu::platform {
namespace {

struct SubscribeResult {
  PulseMainLoop* loop;
  bool done = false;
  bool success = false;
};

// Loop thread.
void on_subscribed(pa_context*, int success, void* user_data) {
  auto* r = static_cast<SubscribeResult*>(user_data);
  r->done = true;
  r->success = success != 0;
  r->loop->signal();
}

void cancel_running(PulseOperationPtr& op) {
  if (op && pa_operation_get_state(op.get()) == PA_OPERATION_RUNNING) pa_operation_cancel(op.get());
  op.reset();
}

}  // namespace

PulseResult<std::unique_ptr<PulsePlaybackWatch>> PulsePlaybackWatch::start(PulseConnection& c,
                                                                            const std::string& sink,
                                                                            OnChange on_change,
                                                                            std::chrono::milliseconds timeout) {
  using R = PulseResult<std::unique_ptr<PulsePlaybackWatch>>;
  std::unique_ptr<PulsePlaybackWatch> watch(new PulsePlaybackWatch(c, sink, std::move(on_change)));
  pa_context_set_subscribe_callback(c.context(), &PulsePlaybackWatch::on_event, watch.get());
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                        PA_SUBSCRIPTION_MASK_SERVER);
  SubscribeResult subscribed{&c.loop()};
  pa_operation* raw = pa_context_subscribe(c.context(), mask, &on_subscribed, &subscribed);
  if (!raw) return R::fail(c.last_error());
  {
    PulseOperationPtr op(raw);
    if (!c.wait_operation(op.get(), timeout) && !subscribed.done)
      return R::fail(c.alive() ? PA_ERR_TIMEOUT : c.last_error());
  }
  if (!subscribed.success) return R::fail(c.last_error());

  if (!watch->ask()) return R::fail(c.last_error());
  if (!c.loop().wait_until([&] { return watch->answered_ || !watch->asking_ || !c.alive(); }, timeout))
    return R::fail(c.alive() ? PA_ERR_TIMEOUT : c.last_error());
  if (!watch->answered_) return R::fail(c.last_error());
  if (!watch->found_) return R::fail(PA_ERR_NOENTITY);
  return R{std::move(watch), {}};
}

PulsePlaybackWatch::~PulsePlaybackWatch() {
  pa_context_set_subscribe_callback(connection_.context(), nullptr, nullptr);
  cancel_running(sink_op_);
  cancel_running(inputs_op_);
}

void PulsePlaybackWatch::refresh() {
  if (asking_) {
    ask_again_ = true;
    return;
  }
  (void)ask();
}

// Asks for the sink, then for every sink input; the server answers in that order.
bool PulsePlaybackWatch::ask() {
  asking_ = true;
  ask_again_ = false;
  sink_found_ = false;
  suspended_ = false;
  sink_index_ = PA_INVALID_INDEX;
  open_inputs_ = 0;
  pa_context* c = connection_.context();
  sink_op_.reset(pa_context_get_sink_info_by_name(c, sink_.c_str(), &PulsePlaybackWatch::on_sink, this));
  inputs_op_.reset(pa_context_get_sink_input_info_list(c, &PulsePlaybackWatch::on_input, this));
  if (sink_op_ && inputs_op_) return true;
  // The context is failing; its end reaches the owner through the connection.
  cancel_running(sink_op_);
  cancel_running(inputs_op_);
  asking_ = false;
  return false;
}

void PulsePlaybackWatch::on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* user_data) {
  // Any sink, input or server change may change the answer: a new, corked, uncorked, moved or
  // removed input, a suspended or resumed sink. The whole state is asked again.
  static_cast<PulsePlaybackWatch*>(user_data)->refresh();
}

void PulsePlaybackWatch::on_sink(pa_context*, const pa_sink_info* info, int eol, void* user_data) {
  auto* self = static_cast<PulsePlaybackWatch*>(user_data);
  if (eol != 0 || !info) return;  // the end of the answer, or no such sink (eol < 0)
  self->sink_found_ = true;
  self->sink_index_ = info->index;
  self->suspended_ = info->state == PA_SINK_SUSPENDED;
}

void PulsePlaybackWatch::on_input(pa_context*, const pa_sink_input_info* info, int eol, void* user_data) {
  auto* self = static_cast<PulsePlaybackWatch*>(user_data);
  if (eol == 0) {
    if (info && self->sink_found_ && info->sink == self->sink_index_ && info->corked == 0)
      ++self->open_inputs_;
    return;
  }
  self->asking_ = false;
  if (eol > 0) {
    self->answered_ = true;
    self->found_ = self->sink_found_;
    const bool now = self->sink_found_ && !self->suspended_ && self->open_inputs_ > 0;
    if (now != self->playing_.load(std::memory_order_relaxed)) {
      self->playing_.store(now, std::memory_order_relaxed);
      if (self->on_change_) self->on_change_(now);
    }
  }
  self->connection_.loop().signal();
  if (self->ask_again_) (void)self->ask();
}

}  // namespace norvu::platform
