// Sample conversions shared by the microphone and the system-audio capture: down-mix of device
// buffers to mono floats, nearest-sample rate conversion and conversion to signed 16-bit.
// Pure functions; safe from any thread.
#pragma once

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

}  // namespace norvu::recap
