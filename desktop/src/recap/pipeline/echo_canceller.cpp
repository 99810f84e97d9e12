// The adapter over webrtc-audio-processing 0.3 (Debian's). Its settings, against the
// configuration the pipeline asks for:
//   echo canceller enabled = aec_active   -> echo_cancellation()->Enable(aec_active); the
//                                            desktop canceller (not the mobile one)
//   (not fixed by the pipeline)           -> set_suppression_level(echo_suppression()): the
//                                            suppressor's level, see kEchoSuppression
//   no stream delay                       -> DelayAgnostic: the library estimates the delay
//                                            itself; 0.3 still refuses to run a frame whose
//                                            delay was not set, so 0 is set before each one
//   noise suppression, highest level      -> noise_suppression() at kVeryHigh
//   high-pass filter on                   -> high_pass_filter()->Enable(true)
//   gain controllers off                  -> gain_control() disabled, ExperimentalAgc off
//   transient suppression off             -> ExperimentalNs off
//   48000 Hz, one channel, 480 samples    -> StreamConfig(48000, 1) on both directions
// Pre-amplifier, capture level adjustment and linear-output export do not exist in 0.3.
#include "recap/pipeline/echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <string>

namespace norvu::recap {

std::int16_t float_to_sample(float v) {
  const float clamped = std::clamp(v, -1.0f, 1.0f);
  const float scaled = std::round(clamped * 32767.0f);  // half away from zero
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

namespace {

std::atomic<EchoSuppression> g_echo_suppression{kEchoSuppression};

webrtc::EchoCancellation::SuppressionLevel library_level(EchoSuppression level) {
  switch (level) {
    case EchoSuppression::kLow: return webrtc::EchoCancellation::kLowSuppression;
    case EchoSuppression::kModerate: return webrtc::EchoCancellation::kModerateSuppression;
    case EchoSuppression::kHigh: return webrtc::EchoCancellation::kHighSuppression;
  }
  return webrtc::EchoCancellation::kModerateSuppression;
}

class WebRtcEchoCanceller final : public EchoProcessor {
 public:
  WebRtcEchoCanceller(std::unique_ptr<webrtc::AudioProcessing> apm, bool aec_active)
      : apm_(std::move(apm)), aec_active_(aec_active), config_(48000, 1, false) {}

  void process(std::span<const std::int16_t, kApmFrameSamples> far,
               std::span<std::int16_t, kApmFrameSamples> near) override {
    for (std::size_t i = 0; i < kApmFrameSamples; ++i) near_[i] = sample_to_float(near[i]);
    if (aec_active_) {
      for (std::size_t i = 0; i < kApmFrameSamples; ++i) far_[i] = sample_to_float(far[i]);
      float* far_channels[1] = {far_.data()};
      (void)apm_->ProcessReverseStream(far_channels, config_, config_, far_channels);
    }
    (void)apm_->set_stream_delay_ms(0);
    float* near_channels[1] = {near_.data()};
    (void)apm_->ProcessStream(near_channels, config_, config_, near_channels);
    for (std::size_t i = 0; i < kApmFrameSamples; ++i) near[i] = float_to_sample(near_[i]);
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  bool aec_active_;
  webrtc::StreamConfig config_;
  std::array<float, kApmFrameSamples> far_{};
  std::array<float, kApmFrameSamples> near_{};
};

std::string apm_error(const char* step, int code) {
  return "APM init: " + std::string(step) + " failed (error " + std::to_string(code) + ")";
}

}  // namespace

EchoSuppression echo_suppression() { return g_echo_suppression.load(std::memory_order_relaxed); }

void set_echo_suppression(EchoSuppression level) { g_echo_suppression.store(level, std::memory_order_relaxed); }

Result<EchoProcessorPtr> create_echo_canceller(bool aec_active) {
  webrtc::Config config;
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  config.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(false));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  if (!apm) return error("APM init: the library could not create a processor");

  webrtc::ProcessingConfig processing{{webrtc::StreamConfig(48000, 1), webrtc::StreamConfig(48000, 1),
                                       webrtc::StreamConfig(48000, 1), webrtc::StreamConfig(48000, 1)}};
  if (int rc = apm->Initialize(processing); rc != webrtc::AudioProcessing::kNoError)
    return error(apm_error("Initialize", rc));
  if (int rc = apm->echo_cancellation()->Enable(aec_active); rc != 0)
    return error(apm_error("echo cancellation", rc));
  if (int rc = apm->echo_cancellation()->set_suppression_level(library_level(echo_suppression())); rc != 0)
    return error(apm_error("echo suppression level", rc));
  if (int rc = apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kVeryHigh); rc != 0)
    return error(apm_error("noise suppression level", rc));
  if (int rc = apm->noise_suppression()->Enable(true); rc != 0)
    return error(apm_error("noise suppression", rc));
  if (int rc = apm->high_pass_filter()->Enable(true); rc != 0)
    return error(apm_error("high-pass filter", rc));
  if (int rc = apm->gain_control()->Enable(false); rc != 0)
    return error(apm_error("gain control", rc));
  return EchoProcessorPtr(std::make_unique<WebRtcEchoCanceller>(std::move(apm), aec_active));
}

}  // namespace norvu::recap
