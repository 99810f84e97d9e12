// The echo canceller the mixer runs on every 10 ms frame: the interface the mixer sees, and
// its one implementation over webrtc-audio-processing (created by create_echo_canceller).
// Tests hand the mixer a fake EchoProcessor instead.
// Threading: a processor is created and used by one thread (the mixer's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/result.h"

namespace norvu::recap {

// 10 ms at 48000 Hz: the library's frame.
inline constexpr std::size_t kApmFrameSamples = 480;

class EchoProcessor {
 public:
  virtual ~EchoProcessor() = default;
  // far: the system-audio frame, never changed. near: the microphone frame, replaced by the
  // processed samples.
  virtual void process(std::span<const std::int16_t, kApmFrameSamples> far,
                       std::span<std::int16_t, kApmFrameSamples> near) = 0;
};
using EchoProcessorPtr = std::unique_ptr<EchoProcessor>;

// The library's processor for 48000 Hz mono: echo cancellation exactly when `aec_active`,
// noise suppression at its highest level and the high-pass filter always, no gain control.
// Fails with "APM init: {}".
Result<EchoProcessorPtr> create_echo_canceller(bool aec_active);

// The sample conversions around the library's float frames.
inline float sample_to_float(std::int16_t s) { return static_cast<float>(s) * (1.0f / 32768.0f); }
std::int16_t float_to_sample(float v);

}  // namespace norvu::recap
