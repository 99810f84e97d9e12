#include "recap/sources/audio_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace norvu::recap {

std::vector<float> resample_nearest(std::span<const float> samples, std::uint32_t input_rate,
                                    std::uint32_t output_rate) {
  if (samples.empty()) return {};
  if (input_rate == output_rate) return {samples.begin(), samples.end()};
  const double ratio = static_cast<double>(input_rate) / static_cast<double>(output_rate);
  const double length = std::round(static_cast<double>(samples.size()) / ratio);
  // A zero input rate would ask for an endless output: treat it like any value out of range.
  if (!std::isfinite(length) || length <= 0.0) return {};
  const auto out_len = static_cast<std::size_t>(length);
  std::vector<float> out;
  out.reserve(out_len);
  for (std::size_t j = 0; j < out_len; ++j) {
    const double pos = static_cast<double>(j) * ratio;
    const auto i = static_cast<std::size_t>(pos);
    if (i < samples.size()) out.push_back(samples[i]);
  }
  return out;
}

std::vector<std::int16_t> to_pcm16(std::span<const float> samples) {
  std::vector<std::int16_t> out;
  out.reserve(samples.size());
  for (float x : samples) {
    if (std::isnan(x)) {
      out.push_back(0);
      continue;
    }
    float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
    scaled = std::clamp(scaled, -32768.0f, 32767.0f);
    out.push_back(static_cast<std::int16_t>(std::trunc(scaled)));
  }
  return out;
}

std::vector<float> mono_from_f32(std::span<const float> samples, std::uint16_t channels) {
  if (channels <= 1) return {samples.begin(), samples.end()};
  std::vector<float> out;
  out.reserve(samples.size() / channels + 1);
  const float divisor = static_cast<float>(channels);
  for (std::size_t i = 0; i < samples.size(); i += channels) {
    const std::size_t end = std::min(samples.size(), i + channels);
    float sum = 0.0f;
    for (std::size_t k = i; k < end; ++k) sum += samples[k];
    out.push_back(sum / divisor);
  }
  return out;
}

std::vector<float> mono_from_i16(std::span<const std::int16_t> samples, std::uint16_t channels) {
  std::vector<float> out;
  if (channels <= 1) {
    out.reserve(samples.size());
    for (std::int16_t s : samples) out.push_back(static_cast<float>(s) / 32767.0f);
    return out;
  }
  out.reserve(samples.size() / channels + 1);
  const float divisor = static_cast<float>(channels);
  for (std::size_t i = 0; i < samples.size(); i += channels) {
    const std::size_t end = std::min(samples.size(), i + channels);
    std::int32_t sum = 0;
    for (std::size_t k = i; k < end; ++k) sum += samples[k];
    out.push_back(static_cast<float>(sum) / divisor / 32767.0f);
  }
  return out;
}

namespace {

float decode_sample(const std::uint8_t* p, std::uint16_t bits, SampleType type) {
  if (type == SampleType::kInteger) {
    switch (bits) {
      case 16: {
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
        return static_cast<float>(v) / 32767.0f;
      }
      case 24: {
        std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                          (static_cast<std::uint32_t>(p[2]) << 16);
        if (p[2] & 0x80) u |= 0xFF000000u;
        return static_cast<float>(static_cast<std::int32_t>(u)) / 8388607.0f;
      }
      case 32: {
        const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                (static_cast<std::uint32_t>(p[2]) << 16) |
                                (static_cast<std::uint32_t>(p[3]) << 24);
        return static_cast<float>(static_cast<std::int32_t>(u)) * (1.0f / 2147483648.0f);
      }
      default:
        return 0.0f;
    }
  }
  switch (bits) {
    case 32: {
      const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                              (static_cast<std::uint32_t>(p[2]) << 16) |
                              (static_cast<std::uint32_t>(p[3]) << 24);
      float f;
      std::memcpy(&f, &u, sizeof f);
      return f;
    }
    case 64: {
      std::uint64_t u = 0;
      for (int k = 7; k >= 0; --k) u = (u << 8) | p[k];
      double d;
      std::memcpy(&d, &u, sizeof d);
      return static_cast<float>(d);
    }
    default:
      return 0.0f;
  }
}

}  // namespace

std::vector<float> downmix_to_mono(std::span<const std::uint8_t> bytes, std::uint16_t channels,
                                   std::uint16_t bits_per_sample, SampleType sample_type) {
  if (channels == 0 || bits_per_sample < 8) return {};
  const std::size_t sample_bytes = bits_per_sample / 8;
  const std::size_t frame_bytes = sample_bytes * channels;
  if (bytes.size() < frame_bytes) return {};
  const std::size_t frames = bytes.size() / frame_bytes;
  std::vector<float> out;
  out.reserve(frames);
  const float divisor = static_cast<float>(channels);
  // Decoders read up to 8 bytes of a sample; depths they do not know read nothing.
  const bool known = (sample_type == SampleType::kInteger &&
                      (bits_per_sample == 16 || bits_per_sample == 24 || bits_per_sample == 32)) ||
                     (sample_type == SampleType::kFloat && (bits_per_sample == 32 || bits_per_sample == 64));
  for (std::size_t f = 0; f < frames; ++f) {
    if (!known) {
      out.push_back(0.0f);
      continue;
    }
    const std::uint8_t* frame = bytes.data() + f * frame_bytes;
    float sum = 0.0f;
    for (std::size_t k = 0; k < channels; ++k)
      sum += decode_sample(frame + k * sample_bytes, bits_per_sample, sample_type);
    out.push_back(sum / divisor);
  }
  return out;
}

}  // namespace norvu::recap
