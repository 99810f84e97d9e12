// The silence gate of the system-audio stream: decides per chunk whether it is sent (speech,
// and the 1.5 s after the last speech), notices when the gate closes after speech, and lowers
// its threshold for 30 s when nine tenths of a 10 s window were silent.
// Threading: owned and used by the system stream thread alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace norvu::recap {

class SilenceGate {
 public:
  using Clock = std::chrono::steady_clock;
  enum class HealthChange { kNone, kQuietSourceFound, kHoldEnded };

  static constexpr float kBaseThreshold = 0.001f;
  static constexpr auto kHangover = std::chrono::milliseconds(1500);
  static constexpr auto kWindow = std::chrono::seconds(10);
  static constexpr auto kHold = std::chrono::seconds(30);

  explicit SilenceGate(Clock::time_point now = Clock::now());

  // Whether the (non-empty) chunk goes out, judged at the current time.
  bool process(std::span<const std::int16_t> samples) { return process(samples, Clock::now()); }
  bool process(std::span<const std::int16_t> samples, Clock::time_point now);

  // The level the gate compares: the root mean square of sample / 32767, in double
  // precision, rounded to single precision.
  static float level(std::span<const std::int16_t> samples);

  // What the stream has to report to the page; taking it resets it.
  HealthChange take_health_change() { return std::exchange(health_change_, HealthChange::kNone); }
  // True once after the gate closed following open chunks; taking it clears it.
  bool take_end_of_speech() { return std::exchange(end_of_speech_pending_, false); }

  float threshold() const { return threshold_; }
  bool holding() const { return hold_until_.has_value(); }

 private:
  std::chrono::nanoseconds hangover_ = kHangover;
  Clock::time_point window_start_;
  std::optional<Clock::time_point> last_speech_;
  std::optional<Clock::time_point> hold_until_;
  float base_threshold_ = kBaseThreshold;
  float threshold_ = kBaseThreshold;
  std::uint32_t silent_chunks_ = 0;
  std::uint32_t total_chunks_ = 0;
  bool was_open_ = false;
  bool end_of_speech_pending_ = false;
  HealthChange health_change_ = HealthChange::kNone;
};

}  // namespace norvu::recap
