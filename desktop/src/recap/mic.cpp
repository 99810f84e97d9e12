// Placeholder until microphone capture is built.
#include "recap/mic.h"

namespace norvu::recap {

struct MicCapture::State {};
MicCapture::MicCapture(std::unique_ptr<State> state) : state_(std::move(state)) {}
MicCapture::MicCapture(MicCapture&&) noexcept = default;
MicCapture& MicCapture::operator=(MicCapture&&) noexcept = default;
MicCapture::~MicCapture() { stop(); }
void MicCapture::stop() {}

Result<MicCapture> start_mic_thread(std::uint32_t, Sender<AudioChunk>, app::AppHandlePtr,
                                    std::optional<std::string>) {
  return error("microphone capture is not available in this build");
}

}  // namespace norvu::recap
