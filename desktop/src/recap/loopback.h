// System-audio loopback capture: a thread that records the default output device's monitor
// and sends its audio, as 48 kHz mono chunks, to the mixer.
#pragma once

#include <cstdint>
#include <memory>

#include "app/events.h"
#include "app/result.h"
#include "recap/channel.h"

namespace norvu::recap {

// The running loopback capture. Releasing it (destructor or stop()) clears the running flag
// and joins the thread, at most once.
class LoopbackCapture {
 public:
  struct State;
  explicit LoopbackCapture(std::unique_ptr<State> state);
  LoopbackCapture(LoopbackCapture&&) noexcept;
  LoopbackCapture& operator=(LoopbackCapture&&) noexcept;
  ~LoopbackCapture();
  void stop();

 private:
  std::unique_ptr<State> state_;
};

Result<LoopbackCapture> start_loopback_thread(std::uint32_t target_rate, Sender<AudioChunk> sender,
                                              app::AppHandlePtr app);

}  // namespace norvu::recap
