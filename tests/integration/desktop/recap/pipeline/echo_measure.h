// Measuring the echo canceller: speech made with espeak-ng, and the two figures of merit
// computed over 10 ms frames. Header-only so the benchmarks use the same code.
//   ERLE: on far-end-only frames (far end talking, near end silent), after the canceller has
//         had `settle` to adapt: 10 log10(energy of the microphone in / energy out).
//   Double-talk level: on frames where both talk, 10 log10(energy out / energy of the near
//         speech alone): 0 dB keeps the near end whole, -6 dB halves it.
//   Near-only level: the same on frames where only the near end talks: what noise suppression
//         and the high-pass filter take from it with no echo to remove.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "recap/pipeline/echo_canceller.h"

namespace norvu::test {

inline const char* suppression_name(recap::EchoSuppression level) {
  switch (level) {
    case recap::EchoSuppression::kLow: return "low";
    case recap::EchoSuppression::kModerate: return "moderate";
    case recap::EchoSuppression::kHigh: return "high";
  }
  return "?";
}

// The benchmarks' cases: {aec, level}, echo cancellation off (the noise-suppression baseline)
// and then on at each suppression level; selects the level for the processors made next and
// returns whether the canceller runs.
inline bool select_echo_case(std::int64_t aec, std::int64_t level, std::string& label) {
  const auto l = static_cast<recap::EchoSuppression>(level);
  recap::set_echo_suppression(l);
  label = aec ? std::string("suppression ") + suppression_name(l) : "no echo cancellation";
  return aec != 0;
}
inline const std::vector<std::vector<std::int64_t>> kEchoCases = {{0, 0}, {1, 0}, {1, 1}, {1, 2}};

// Speech at 48000 Hz mono, or empty when espeak-ng or sox is missing.
inline std::vector<std::int16_t> speak(const std::string& text, const std::string& voice) {
  const std::string cmd = "espeak-ng -v " + voice + " -s 150 --stdout \"" + text +
                          "\" 2>/dev/null | sox -q -t wav - -t raw -r 48000 -c 1 -b 16 -e signed-integer -L - 2>/dev/null";
  std::vector<std::int16_t> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::int16_t buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, sizeof(std::int16_t), 4096, p)) > 0) out.insert(out.end(), buf, buf + n);
  ::pclose(p);
  return out;
}

inline double frame_energy(const std::vector<std::int16_t>& s, std::size_t frame) {
  double e = 0;
  for (std::size_t i = frame * 480; i < (frame + 1) * 480 && i < s.size(); ++i) e += double(s[i]) * double(s[i]);
  return e;
}

struct EchoFigures {
  double erle_db = 0;
  double double_talk_db = 0;
  double near_only_db = 0;
  std::size_t far_only_frames = 0;
  std::size_t double_talk_frames = 0;
  std::size_t near_only_frames = 0;
};

// far: the reference played out; near: the near-end speech alone (zeros where silent); mic_in:
// what the microphone picked up (echo + near); mic_out: the processed microphone. All aligned.
inline EchoFigures echo_figures(const std::vector<std::int16_t>& far, const std::vector<std::int16_t>& near,
                                const std::vector<std::int16_t>& mic_in, const std::vector<std::int16_t>& mic_out,
                                std::size_t settle_frames) {
  // A frame "talks" when its level is within 30 dB of full-scale speech (rms above ~1000/32768).
  const double active = 480.0 * 300.0 * 300.0;
  const double silent = 480.0 * 30.0 * 30.0;
  const std::size_t frames = std::min({far.size(), near.size(), mic_in.size(), mic_out.size()}) / 480;
  double in_e = 0, out_e = 0, dt_out = 0, dt_near = 0, no_out = 0, no_near = 0;
  EchoFigures f;
  for (std::size_t k = settle_frames; k < frames; ++k) {
    const double fe = frame_energy(far, k), ne = frame_energy(near, k);
    if (fe > active && ne < silent) {
      in_e += frame_energy(mic_in, k);
      out_e += frame_energy(mic_out, k);
      ++f.far_only_frames;
    } else if (fe > active && ne > active) {
      dt_out += frame_energy(mic_out, k);
      dt_near += ne;
      ++f.double_talk_frames;
    } else if (fe < silent && ne > active) {
      no_out += frame_energy(mic_out, k);
      no_near += ne;
      ++f.near_only_frames;
    }
  }
  f.erle_db = out_e > 0 ? 10 * std::log10(in_e / out_e) : 99.0;
  f.double_talk_db = dt_near > 0 && dt_out > 0 ? 10 * std::log10(dt_out / dt_near) : -99.0;
  f.near_only_db = no_near > 0 && no_out > 0 ? 10 * std::log10(no_out / no_near) : -99.0;
  return f;
}

}  // namespace norvu::test
