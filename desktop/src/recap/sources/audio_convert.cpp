#include "recap/sources/audio_convert.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace norvu::recap {
namespace {

// The loops below are written so that the compiler can vectorise them: one plain pass over
// the buffer, no calls, no push_back. They must give exactly the values of the rules in the
// header (same operations in the same order), so that every path agrees to the bit.

// Clamp to -1..1 (not-a-number passes the clamp and becomes 0), scale, truncate. The second
// clamp of the rule, to -32768..32767, can never bite after the first one. Every arithmetic
// step runs for every sample and only selections depend on the value, which lets the
// compiler turn the loop into vector code without changing a single result.
void pcm16_into(std::span<const float> in, std::int16_t* out) {
  const std::size_t n = in.size();
  const float* x = in.data();
  for (std::size_t i = 0; i < n; ++i) {
    const float v = x[i];
    float c = v < -1.0f ? -1.0f : v;
    c = 1.0f < c ? 1.0f : c;
    const float scaled = c * 32767.0f;
    const float kept = v == v ? scaled : 0.0f;
    out[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(kept));
  }
}

// A little-endian value of type T at p.
template <typename T>
T load_le(const std::uint8_t* p) {
  T value;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, p, sizeof value);
  } else {
    std::uint8_t raw[sizeof(T)];
    for (std::size_t k = 0; k < sizeof(T); ++k) raw[k] = p[sizeof(T) - 1 - k];
    std::memcpy(&value, raw, sizeof value);
  }
  return value;
}

struct DecodeI16 {
  static constexpr std::size_t kBytes = 2;
  float operator()(const std::uint8_t* p) const { return static_cast<float>(load_le<std::int16_t>(p)) / 32767.0f; }
};
struct DecodeI24 {
  static constexpr std::size_t kBytes = 3;
  float operator()(const std::uint8_t* p) const {
    std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                      (static_cast<std::uint32_t>(p[2]) << 16);
    if (p[2] & 0x80) u |= 0xFF000000u;
    return static_cast<float>(static_cast<std::int32_t>(u)) / 8388607.0f;
  }
};
struct DecodeI32 {
  static constexpr std::size_t kBytes = 4;
  float operator()(const std::uint8_t* p) const {
    return static_cast<float>(load_le<std::int32_t>(p)) * (1.0f / 2147483648.0f);
  }
};
struct DecodeF32 {
  static constexpr std::size_t kBytes = 4;
  float operator()(const std::uint8_t* p) const { return load_le<float>(p); }
};
struct DecodeF64 {
  static constexpr std::size_t kBytes = 8;
  float operator()(const std::uint8_t* p) const { return static_cast<float>(load_le<double>(p)); }
};

// Calls body(channels) with the channel count as a compile-time constant for the common
// layouts (so that the compiler unrolls the per-frame loop and vectorises across frames) and
// as a plain number otherwise.
template <typename Body>
void with_channels(std::size_t channels, Body&& body) {
  switch (channels) {
    case 1:
      return body(std::integral_constant<std::size_t, 1>{});
    case 2:
      return body(std::integral_constant<std::size_t, 2>{});
    default:
      return body(channels);
  }
}

// The mean of each frame's samples.
template <typename Decode>
void downmix_with(const std::uint8_t* bytes, std::size_t frames, std::uint16_t channel_count, float* out) {
  const Decode decode;
  with_channels(channel_count, [&](auto channels) {
    const std::size_t frame_bytes = Decode::kBytes * channels;
    const float divisor = static_cast<float>(channels);
    for (std::size_t f = 0; f < frames; ++f) {
      const std::uint8_t* frame = bytes + f * frame_bytes;
      float sum = 0.0f;
      for (std::size_t k = 0; k < channels; ++k) sum += decode(frame + k * Decode::kBytes);
      out[f] = sum / divisor;
    }
  });
}

// Whole frames in `bytes` for the layout (0 when the layout gives an empty result).
std::size_t frame_count(std::size_t bytes, std::uint16_t channels, std::uint16_t bits_per_sample) {
  if (channels == 0 || bits_per_sample < 8) return 0;
  const std::size_t frame_bytes = static_cast<std::size_t>(bits_per_sample / 8) * channels;
  return bytes / frame_bytes;
}

// Down-mixes `frames` whole frames into out[0..frames).
void downmix_into(std::span<const std::uint8_t> bytes, std::size_t frames, std::uint16_t channels,
                  std::uint16_t bits_per_sample, SampleType sample_type, float* out) {
  const std::uint8_t* p = bytes.data();
  if (sample_type == SampleType::kInteger) {
    switch (bits_per_sample) {
      case 16:
        return downmix_with<DecodeI16>(p, frames, channels, out);
      case 24:
        return downmix_with<DecodeI24>(p, frames, channels, out);
      case 32:
        return downmix_with<DecodeI32>(p, frames, channels, out);
      default:
        break;
    }
  } else {
    switch (bits_per_sample) {
      case 32:
        return downmix_with<DecodeF32>(p, frames, channels, out);
      case 64:
        return downmix_with<DecodeF64>(p, frames, channels, out);
      default:
        break;
    }
  }
  // A depth the decoders do not know reads nothing and gives silence.
  std::fill(out, out + frames, 0.0f);
}

// Groups of `channels` samples (the last one possibly short).
std::size_t group_count(std::size_t samples, std::uint16_t channels) {
  return (samples + channels - 1) / channels;
}

// Multi-channel float buffers (channels >= 2) to their group means.
void mono_from_f32_into(std::span<const float> samples, std::uint16_t channel_count, float* out) {
  const float* s = samples.data();
  const float divisor = static_cast<float>(channel_count);
  const std::size_t whole = samples.size() / channel_count;
  with_channels(channel_count, [&](auto channels) {
    for (std::size_t g = 0; g < whole; ++g) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < channels; ++k) sum += s[g * channels + k];
      out[g] = sum / divisor;
    }
  });
  if (whole * channel_count < samples.size()) {
    float sum = 0.0f;
    for (std::size_t k = whole * channel_count; k < samples.size(); ++k) sum += s[k];
    out[whole] = sum / divisor;
  }
}

// 16-bit buffers to mono floats: alone each sample divided by 32767, else the integer sum of
// each group divided by the channel count and then by 32767.
void mono_from_i16_into(std::span<const std::int16_t> samples, std::uint16_t channel_count, float* out) {
  const std::int16_t* s = samples.data();
  if (channel_count <= 1) {
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(s[i]) / 32767.0f;
    return;
  }
  const float divisor = static_cast<float>(channel_count);
  const std::size_t whole = samples.size() / channel_count;
  with_channels(channel_count, [&](auto channels) {
    for (std::size_t g = 0; g < whole; ++g) {
      std::int32_t sum = 0;
      for (std::size_t k = 0; k < channels; ++k) sum += s[g * channels + k];
      out[g] = static_cast<float>(sum) / divisor / 32767.0f;
    }
  });
  if (whole * channel_count < samples.size()) {
    std::int32_t sum = 0;
    for (std::size_t k = whole * channel_count; k < samples.size(); ++k) sum += s[k];
    out[whole] = static_cast<float>(sum) / divisor / 32767.0f;
  }
}

}  // namespace

std::vector<float> resample_nearest(std::span<const float> samples, std::uint32_t input_rate,
                                    std::uint32_t output_rate) {
  std::vector<float> out;
  for_each_nearest(samples.size(), input_rate, output_rate, [&](std::size_t i) { out.push_back(samples[i]); });
  return out;
}

std::vector<std::int16_t> to_pcm16(std::span<const float> samples) {
  std::vector<std::int16_t> out(samples.size());
  pcm16_into(samples, out.data());
  return out;
}

std::vector<float> mono_from_f32(std::span<const float> samples, std::uint16_t channels) {
  if (channels <= 1) return {samples.begin(), samples.end()};
  std::vector<float> out(group_count(samples.size(), channels));
  mono_from_f32_into(samples, channels, out.data());
  return out;
}

std::vector<float> mono_from_i16(std::span<const std::int16_t> samples, std::uint16_t channels) {
  std::vector<float> out(channels <= 1 ? samples.size() : group_count(samples.size(), channels));
  mono_from_i16_into(samples, channels, out.data());
  return out;
}

std::vector<float> downmix_to_mono(std::span<const std::uint8_t> bytes, std::uint16_t channels,
                                   std::uint16_t bits_per_sample, SampleType sample_type) {
  const std::size_t frames = frame_count(bytes.size(), channels, bits_per_sample);
  std::vector<float> out(frames);
  downmix_into(bytes, frames, channels, bits_per_sample, sample_type, out.data());
  return out;
}

std::vector<std::int16_t> ChunkConverter::from_frames(std::span<const std::uint8_t> bytes, std::uint16_t channels,
                                                      std::uint16_t bits_per_sample, SampleType sample_type,
                                                      std::uint32_t rate, std::uint32_t target_rate) {
  const std::size_t frames = frame_count(bytes.size(), channels, bits_per_sample);
  if (mono_.size() < frames) mono_.resize(frames);
  downmix_into(bytes, frames, channels, bits_per_sample, sample_type, mono_.data());
  return finish(std::span<const float>(mono_.data(), frames), rate, target_rate);
}

std::vector<std::int16_t> ChunkConverter::from_f32(std::span<const float> samples, std::uint16_t channels,
                                                   std::uint32_t rate, std::uint32_t target_rate) {
  if (channels <= 1) return finish(samples, rate, target_rate);
  const std::size_t groups = group_count(samples.size(), channels);
  if (mono_.size() < groups) mono_.resize(groups);
  mono_from_f32_into(samples, channels, mono_.data());
  return finish(std::span<const float>(mono_.data(), groups), rate, target_rate);
}

std::vector<std::int16_t> ChunkConverter::from_i16(std::span<const std::int16_t> samples, std::uint16_t channels,
                                                   std::uint32_t rate, std::uint32_t target_rate) {
  const std::size_t n = channels <= 1 ? samples.size() : group_count(samples.size(), channels);
  if (mono_.size() < n) mono_.resize(n);
  mono_from_i16_into(samples, channels, mono_.data());
  return finish(std::span<const float>(mono_.data(), n), rate, target_rate);
}

std::vector<std::int16_t> ChunkConverter::finish(std::span<const float> mono, std::uint32_t rate,
                                                 std::uint32_t target_rate) {
  if (mono.empty()) return {};
  if (rate == target_rate) return to_pcm16(mono);
  if (picks_len_ != mono.size() || picks_rate_ != rate || picks_target_ != target_rate) {
    picks_.clear();
    for_each_nearest(mono.size(), rate, target_rate,
                     [&](std::size_t i) { picks_.push_back(i); });
    picks_len_ = mono.size();
    picks_rate_ = rate;
    picks_target_ = target_rate;
  }
  // The picked samples side by side, then one conversion pass over them.
  const std::size_t n = picks_.size();
  if (picked_.size() < n) picked_.resize(n);
  for (std::size_t k = 0; k < n; ++k) picked_[k] = mono[picks_[k]];
  return to_pcm16(std::span<const float>(picked_.data(), n));
}

}  // namespace norvu::recap
