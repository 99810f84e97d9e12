// Placeholder until loopback capture is built.
#include "recap/loopback.h"

namespace norvu::recap {

struct LoopbackCapture::State {};
LoopbackCapture::LoopbackCapture(std::unique_ptr<State> state) : state_(std::move(state)) {}
LoopbackCapture::LoopbackCapture(LoopbackCapture&&) noexcept = default;
LoopbackCapture& LoopbackCapture::operator=(LoopbackCapture&&) noexcept = default;
LoopbackCapture::~LoopbackCapture() { stop(); }
void LoopbackCapture::stop() {}

Result<LoopbackCapture> start_loopback_thread(std::uint32_t, Sender<AudioChunk>, app::AppHandlePtr) {
  return error("loopback capture is not available in this build");
}

}  // namespace norvu::recap
