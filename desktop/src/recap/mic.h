// Microphone capture: a supervisor thread that keeps an input stream of the chosen (or the
// default) microphone running and sends its audio, as 48 kHz mono chunks, to the mixer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/events.h"
#include "app/result.h"
#include "recap/channel.h"

namespace norvu::recap {

// The running microphone. Releasing it (destructor or stop()) clears the running flag and
// waits for the supervisor thread.
class MicCapture {
 public:
  struct State;
  explicit MicCapture(std::unique_ptr<State> state);
  MicCapture(MicCapture&&) noexcept;
  MicCapture& operator=(MicCapture&&) noexcept;
  ~MicCapture();
  void stop();

 private:
  std::unique_ptr<State> state_;
};

Result<MicCapture> start_mic_thread(std::uint32_t target_rate, Sender<AudioChunk> sender,
                                    app::AppHandlePtr app, std::optional<std::string> label);

}  // namespace norvu::recap
