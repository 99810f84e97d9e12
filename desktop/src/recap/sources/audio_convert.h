// Sample conversions shared by the microphone and the system-audio capture: down-mix of device
// buffers to mono floats, nearest-sample rate conversion and conversion to signed 16-bit.
// The free functions are pure and safe from any thread; `ChunkConverter` does all three steps
// for one device buffer at a time, without new intermediate buffers, and belongs to one thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace norvu::recap {

// Nearest-sample rate conversion of one buffer on its own (no filter, no state between calls).
std::vector<float> resample_nearest(std::span<const float> samples, std::uint32_t input_rate,
                                    std::uint32_t output_rate);

// Clamps to -1..1 and scales by 32767, truncating toward zero; not-a-number gives 0.
std::vector<std::int16_t> to_pcm16(std::span<const float> samples);

// Interleaved device samples with `channels` channels to mono floats in -1..1. Each group of
// `channels` samples becomes its mean; a short last group is still divided by `channels`.
// Signed 16-bit samples are divided by 32767 once.
std::vector<float> mono_from_f32(std::span<const float> samples, std::uint16_t channels);
std::vector<float> mono_from_i16(std::span<const std::int16_t> samples, std::uint16_t channels);

enum class SampleType { kInteger, kFloat };

// Whole little-endian frames of raw bytes to mono floats: each frame's samples, decoded by
// their bit depth and type, are averaged. Bytes short of a whole frame are ignored; an unknown
// depth decodes as silence.
std::vector<float> downmix_to_mono(std::span<const std::uint8_t> bytes, std::uint16_t channels,
                                   std::uint16_t bits_per_sample, SampleType sample_type);

// The nearest-sample picks of resample_nearest: calls `take(i)` with the input index of each
// output sample, in order (never when the rates give no output).
template <typename Take>
void for_each_nearest(std::size_t input_len, std::uint32_t input_rate, std::uint32_t output_rate, Take&& take) {
  if (input_len == 0) return;
  if (input_rate == output_rate) {
    for (std::size_t i = 0; i < input_len; ++i) take(i);
    return;
  }
  const double ratio = static_cast<double>(input_rate) / static_cast<double>(output_rate);
  const double length = std::round(static_cast<double>(input_len) / ratio);
  // A zero input rate would ask for an endless output: treat it like any value out of range.
  if (!std::isfinite(length) || length <= 0.0) return;
  const auto out_len = static_cast<std::size_t>(length);
  for (std::size_t j = 0; j < out_len; ++j) {
    const auto i = static_cast<std::size_t>(static_cast<double>(j) * ratio);
    if (i < input_len) take(i);
  }
}

// One device buffer to one chunk at the target rate: the down-mix, resample_nearest and
// to_pcm16 in tight loops over buffers it keeps, with the same results as the three
// functions one after another.
// Keeps its scratch buffers and the picks of the last buffer length between calls, so a
// stream of equal-sized packets allocates only the chunks it returns. One thread at a time.
class ChunkConverter {
 public:
  // to_pcm16(resample_nearest(downmix_to_mono(bytes, ...), rate, target_rate)).
  std::vector<std::int16_t> from_frames(std::span<const std::uint8_t> bytes, std::uint16_t channels,
                                        std::uint16_t bits_per_sample, SampleType sample_type,
                                        std::uint32_t rate, std::uint32_t target_rate);
  // to_pcm16(resample_nearest(mono_from_f32(samples, channels), rate, target_rate)).
  std::vector<std::int16_t> from_f32(std::span<const float> samples, std::uint16_t channels,
                                     std::uint32_t rate, std::uint32_t target_rate);
  // to_pcm16(resample_nearest(mono_from_i16(samples, channels), rate, target_rate)).
  std::vector<std::int16_t> from_i16(std::span<const std::int16_t> samples, std::uint16_t channels,
                                     std::uint32_t rate, std::uint32_t target_rate);

 private:
  std::vector<std::int16_t> finish(std::span<const float> mono, std::uint32_t rate, std::uint32_t target_rate);

  std::vector<float> mono_;
  std::vector<float> picked_;
  // The picks for buffers of picks_len_ samples from picks_rate_ to picks_target_.
  std::vector<std::size_t> picks_;
  std::size_t picks_len_ = 0;
  std::uint32_t picks_rate_ = 0, picks_target_ = 0;
};

}  // namespace norvu::recap
