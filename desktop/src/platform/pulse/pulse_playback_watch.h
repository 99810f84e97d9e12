// Whether anything plays to one sink: the sink is not suspended and at least one of its inputs
// is not corked (a stream that plays silence plays all the same). Read through the server's
// introspection and kept current through its change events (sinks, sink inputs, server).
//
// A sink's monitor goes on delivering silence while nothing plays; an output endpoint's
// loopback, the capture this stands in for, delivers nothing then. The loopback capture asks
// this watch to tell the two apart.
//
// Threads: start() and the destructor with the connection's lock held. Events and answers
// arrive on the loop thread, which alone updates the state and calls `on_change`; playing()
// may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <pulse/introspect.h>
#include <pulse/subscribe.h>

#include "platform/pulse/pulse_loop.h"

namespace norvu::platform {

class PulsePlaybackWatch {
 public:
  // Runs on the loop thread each time the answer changes; must not block.
  using OnChange = std::function<void(bool playing)>;

  // Subscribes to the changes on `c` and reads the sink's state once, waiting for the answer.
  // PA_ERR_NOENTITY when there is no such sink.
  static PulseResult<std::unique_ptr<PulsePlaybackWatch>> start(PulseConnection& c, const std::string& sink,
                                                                OnChange on_change,
                                                                std::chrono::milliseconds timeout);
  ~PulsePlaybackWatch();  // with the lock held: no event or answer reaches it afterwards
  PulsePlaybackWatch(const PulsePlaybackWatch&) = delete;
  PulsePlaybackWatch& operator=(const PulsePlaybackWatch&) = delete;

  bool playing() const { return playing_.load(std::memory_order_relaxed); }

 private:
  PulsePlaybackWatch(PulseConnection& c, std::string sink, OnChange on_change)
      : connection_(c), sink_(std::move(sink)), on_change_(std::move(on_change)) {}

  // Loop thread (or the starter, with the lock held).
  void refresh();
  bool ask();
  // Loop thread trampolines.
  static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index, void* user_data);
  static void on_sink(pa_context* c, const pa_sink_info* info, int eol, void* user_data);
  static void on_input(pa_context* c, const pa_sink_input_info* info, int eol, void* user_data);

  PulseConnection& connection_;
  const std::string sink_;
  OnChange on_change_;
  std::atomic<bool> playing_{false};
  // Loop thread, or with the lock held. One answer (the sink, then its inputs) is asked at a
  // time; events that come meanwhile ask once more when it is in.
  PulseOperationPtr sink_op_, inputs_op_;
  bool asking_ = false;
  bool ask_again_ = false;
  bool answered_ = false;  // the first whole answer is in
  bool found_ = false;     // the latest whole answer found the sink
  // Of the answer under way (an event may start the next one as soon as one is in).
  bool sink_found_ = false;
  bool suspended_ = false;
  std::uint32_t sink_index_ = PA_INVALID_INDEX;
  std::uint32_t open_inputs_ = 0;
};

}  // namespace norvu::platform
