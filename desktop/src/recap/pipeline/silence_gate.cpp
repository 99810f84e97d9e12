#include "recap/pipeline/silence_gate.h"

#include <cmath>
#include <utility>

#include "recap/sources/log.h"

namespace norvu::recap {

SilenceGate::SilenceGate(Clock::time_point now) : window_start_(now) {}

float SilenceGate::level(std::span<const std::int16_t> samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  for (auto s : samples) {
    const double v = static_cast<double>(s) / 32767.0;
    sum += v * v;
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

bool SilenceGate::process(std::span<const std::int16_t> samples, Clock::time_point now) {
  bool hold_running = false;
  if (hold_until_) {
    if (now >= *hold_until_) {
      hold_until_.reset();
      threshold_ = base_threshold_;
      health_change_ = HealthChange::kHoldEnded;
    } else {
      hold_running = true;
    }
  }

  if (now - window_start_ >= kWindow) {
    if (!hold_running && total_chunks_ != 0 &&
        static_cast<float>(silent_chunks_) / static_cast<float>(total_chunks_) >= 0.9f) {
      threshold_ = base_threshold_ * 0.1f;
      hold_until_ = now + kHold;
      health_change_ = HealthChange::kQuietSourceFound;
    }
    window_start_ = now;
    silent_chunks_ = 0;
    total_chunks_ = 0;
  }

  const float lvl = level(samples);
  total_chunks_ = saturating_add<std::uint32_t>(total_chunks_, 1);

  bool open;
  if (lvl >= threshold_) {
    last_speech_ = now;
    open = true;
  } else {
    silent_chunks_ = saturating_add<std::uint32_t>(silent_chunks_, 1);
    open = last_speech_ && (now - *last_speech_) < hangover_;
    if (was_open_ && !open) end_of_speech_pending_ = true;
  }
  was_open_ = open;
  return open;
}

}  // namespace norvu::recap
