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

// How hard the canceller's suppressor (its non-linear stage after the adaptive filter) cuts
// what remains of the echo. A higher level removes more residual echo and more of the near
// end while both sides talk.
enum class EchoSuppression { kLow, kModerate, kHigh };

// Low, not the library's default (moderate): the suppressor is what takes the near end down
// while both sides talk, and each level up costs 1.2 to 2.4 dB more of it (low about 4 dB on a
// synthetic echo path, 5.5 dB through a sound server's acoustic loopback) for echo removal
// that is already well past what a call needs (ERLE at low: 36 dB synthetic, 34 dB and more
// acoustic, against 25 dB wanted). bench/desktop/recap_echo*.cpp measure every level.
inline constexpr EchoSuppression kEchoSuppression = EchoSuppression::kLow;

// The level the processors made from now on use: kEchoSuppression unless this process chose
// another with set_echo_suppression (the benchmarks compare the levels through whole capture
// sessions with it). Safe from any thread; a processor keeps the level it was made with.
EchoSuppression echo_suppression();
void set_echo_suppression(EchoSuppression level);

// The library's processor for 48000 Hz mono: echo cancellation exactly when `aec_active`, its
// suppressor at echo_suppression(), noise suppression at its highest level and the high-pass
// filter always, no gain control. Fails with "APM init: {}".
Result<EchoProcessorPtr> create_echo_canceller(bool aec_active);

// The sample conversions around the library's float frames.
inline float sample_to_float(std::int16_t s) { return static_cast<float>(s) * (1.0f / 32768.0f); }
std::int16_t float_to_sample(float v);

}  // namespace norvu::recap
