#include "recap/sources/audio_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "capture_fakes.h"
#include "recap/sources/mic.h"

namespace norvu::recap {
namespace {

std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

TEST(ResampleNearest, LengthsAndPicks) {
  struct Case {
    const char* name;
    std::size_t n;
    std::uint32_t in, out;
    std::vector<float> expected;  // empty: check only the length
    std::size_t expected_len;
  };
  std::vector<float> tripled;
  for (int i = 0; i < 10; ++i)
    for (int k = 0; k < 3; ++k) tripled.push_back(static_cast<float>(i));
  const Case cases[] = {
      {"44100 to 48000", 441, 44100, 48000, {}, 480},
      {"96000 to 48000", 3, 96000, 48000, {0.0f, 2.0f}, 2},
      {"16000 to 48000", 10, 16000, 48000, tripled, 30},
      {"equal rates copy", 5, 48000, 48000, ramp(5), 5},
      {"empty input", 0, 44100, 48000, {}, 0},
      {"zero output rate", 10, 48000, 0, {}, 0},
      {"zero input rate", 10, 0, 48000, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = resample_nearest(ramp(c.n), c.in, c.out);
    ASSERT_EQ(out.size(), c.expected_len);
    if (!c.expected.empty()) {
      EXPECT_EQ(out, c.expected);
    }
  }
  const auto up = resample_nearest(ramp(441), 44100, 48000);
  EXPECT_EQ(up.back(), 440.0f);
  // Nearest sample, truncated: output j takes input floor(j * 44100 / 48000).
  for (std::size_t j = 0; j < up.size(); ++j)
    ASSERT_EQ(up[j], std::floor(static_cast<double>(j) * (44100.0 / 48000.0))) << j;
}

TEST(ToPcm16, ClampsScalesAndTruncates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> in = {1.5f, -1.5f, 0.99999f, 1.0f, -1.0f, 0.0f, nan, 0.5f, -0.5f,
                                 std::numeric_limits<float>::infinity()};
  const std::vector<std::int16_t> expected = {32767, -32767, 32766, 32767, -32767, 0, 0, 16383, -16383, 32767};
  EXPECT_EQ(to_pcm16(in), expected);
}

TEST(MonoFrom, DeviceBuffers) {
  // A stereo 16-bit frame (1000, 3000) becomes 2000; a float frame (0.5, -0.5) becomes 0.
  EXPECT_EQ(to_pcm16(mono_from_i16(std::vector<std::int16_t>{1000, 3000}, 2)), std::vector<std::int16_t>{2000});
  EXPECT_EQ(mono_from_f32(std::vector<float>{0.5f, -0.5f}, 2), std::vector<float>{0.0f});
  // A short last group is still divided by the channel count.
  EXPECT_EQ(mono_from_f32(std::vector<float>{0.5f, 0.5f, 0.6f}, 2), (std::vector<float>{0.5f, 0.3f}));
  EXPECT_EQ(to_pcm16(mono_from_i16(std::vector<std::int16_t>{3000, 3000, 3000}, 2)),
            (std::vector<std::int16_t>{3000, 1500}));
  // Mono 16-bit passes unchanged except -32768, which becomes -32767.
  const std::vector<std::int16_t> mono = {0, 1, -1, 12345, -12345, 32767, -32767, -32768};
  std::vector<std::int16_t> expected = mono;
  expected.back() = -32767;
  EXPECT_EQ(to_pcm16(mono_from_i16(mono, 1)), expected);
}

template <typename T>
void put(std::vector<std::uint8_t>& out, T value, std::size_t bytes = sizeof(T)) {
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  out.insert(out.end(), raw, raw + bytes);
}

TEST(DownmixToMono, FormatsAndExtremes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint16_t channels, bits;
    SampleType type;
    std::vector<std::int16_t> expected;  // after to_pcm16
  };
  std::vector<Case> cases;
  {
    std::vector<std::uint8_t> b = {0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F};
    cases.push_back({"24-bit all 0x7FFFFF", b, 2, 24, SampleType::kInteger, {32767}});
  }
  {
    std::vector<std::uint8_t> b = {0x00, 0x00, 0x80, 0x00, 0x00, 0x80};
    cases.push_back({"24-bit all 0x800000", b, 2, 24, SampleType::kInteger, {-32767}});
  }
  {
    std::vector<std::uint8_t> b;
    put<std::int32_t>(b, 2147483647);
    put<std::int32_t>(b, 2147483647);
    cases.push_back({"32-bit all max", b, 2, 32, SampleType::kInteger, {32767}});
  }
  {
    std::vector<std::uint8_t> b;
    put<std::int32_t>(b, -2147483647 - 1);
    put<std::int32_t>(b, -2147483647 - 1);
    cases.push_back({"32-bit all min", b, 2, 32, SampleType::kInteger, {-32767}});
  }
  {
    std::vector<std::uint8_t> b;
    put<std::int16_t>(b, 1000);
    put<std::int16_t>(b, 3000);
    put<std::int16_t>(b, -32768);
    put<std::int16_t>(b, -32768);
    cases.push_back({"16-bit stereo", b, 2, 16, SampleType::kInteger, {2000, -32767}});
  }
  {
    std::vector<std::uint8_t> b;
    put<float>(b, 0.5f);
    put<float>(b, -0.25f);
    cases.push_back({"float 32 stereo", b, 2, 32, SampleType::kFloat, {4095}});
  }
  {
    std::vector<std::uint8_t> b;
    put<double>(b, 0.5);
    cases.push_back({"float 64 mono", b, 1, 64, SampleType::kFloat, {16383}});
  }
  {
    std::vector<std::uint8_t> b;
    put<std::int16_t>(b, 1000);
    put<std::int16_t>(b, 1000);
    put<std::int16_t>(b, 5);  // half a frame stays out
    cases.push_back({"partial frame ignored", b, 2, 16, SampleType::kInteger, {1000}});
  }
  cases.push_back({"fewer bytes than a frame", {1, 2, 3}, 2, 16, SampleType::kInteger, {}});
  cases.push_back({"no channels", {1, 2, 3, 4}, 0, 16, SampleType::kInteger, {}});
  cases.push_back({"below 8 bits", {1, 2, 3, 4}, 1, 4, SampleType::kInteger, {}});
  cases.push_back({"8-bit integer is silence", {0x7F, 0x7F}, 1, 8, SampleType::kInteger, {0, 0}});
  {
    std::vector<std::uint8_t> b;
    put<std::int16_t>(b, 1000);
    cases.push_back({"16-bit float is silence", b, 1, 16, SampleType::kFloat, {0}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_pcm16(downmix_to_mono(c.bytes, c.channels, c.bits, c.type)), c.expected);
  }
}

// The conversion rules written out one sample at a time, as plainly as they read, to check
// the vectorised loops and the one-pass converter against.
namespace plain {

float decode(const std::uint8_t* p, std::uint16_t bits, SampleType type) {
  auto le = [&](int n) {
    std::uint64_t u = 0;
    for (int k = n - 1; k >= 0; --k) u = (u << 8) | p[k];
    return u;
  };
  if (type == SampleType::kInteger) {
    if (bits == 16) return static_cast<float>(static_cast<std::int16_t>(le(2))) / 32767.0f;
    if (bits == 24) {
      auto u = static_cast<std::uint32_t>(le(3));
      if (u & 0x800000u) u |= 0xFF000000u;
      return static_cast<float>(static_cast<std::int32_t>(u)) / 8388607.0f;
    }
    if (bits == 32) return static_cast<float>(static_cast<std::int32_t>(le(4))) * (1.0f / 2147483648.0f);
    return 0.0f;
  }
  if (bits == 32) {
    const auto u = static_cast<std::uint32_t>(le(4));
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
  }
  if (bits == 64) {
    const std::uint64_t u = le(8);
    double d;
    std::memcpy(&d, &u, sizeof d);
    return static_cast<float>(d);
  }
  return 0.0f;
}

std::int16_t pcm16(float x) {
  if (std::isnan(x)) return 0;
  float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
  scaled = std::clamp(scaled, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(std::trunc(scaled));
}

std::vector<std::int16_t> nearest_pcm16(const std::vector<float>& mono, std::uint32_t in, std::uint32_t out) {
  std::vector<std::int16_t> result;
  if (mono.empty()) return result;
  if (in == out) {
    for (float x : mono) result.push_back(pcm16(x));
    return result;
  }
  const double d = static_cast<double>(in) / static_cast<double>(out);
  const double m = std::round(static_cast<double>(mono.size()) / d);
  if (!std::isfinite(m) || m <= 0) return result;
  for (std::size_t j = 0; j < static_cast<std::size_t>(m); ++j) {
    const auto i = static_cast<std::size_t>(static_cast<double>(j) * d);
    if (i < mono.size()) result.push_back(pcm16(mono[i]));
  }
  return result;
}

std::vector<float> downmix(const std::vector<std::uint8_t>& bytes, std::uint16_t channels, std::uint16_t bits,
                           SampleType type) {
  std::vector<float> out;
  if (channels == 0 || bits < 8) return out;
  const std::size_t s = bits / 8, frame = s * channels;
  for (std::size_t f = 0; f + frame <= bytes.size(); f += frame) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < channels; ++k) sum += decode(bytes.data() + f + k * s, bits, type);
    out.push_back(sum / static_cast<float>(channels));
  }
  return out;
}

template <typename T>
std::vector<float> groups(const std::vector<T>& samples, std::uint16_t channels, float scale, bool integer_sum) {
  std::vector<float> out;
  if (channels <= 1) {
    for (T v : samples) out.push_back(static_cast<float>(v) / scale);
    return out;
  }
  for (std::size_t i = 0; i < samples.size(); i += channels) {
    const std::size_t end = std::min(samples.size(), i + channels);
    if (integer_sum) {
      std::int32_t sum = 0;
      for (std::size_t k = i; k < end; ++k) sum += static_cast<std::int32_t>(samples[k]);
      out.push_back(static_cast<float>(sum) / static_cast<float>(channels) / scale);
    } else {
      float sum = 0.0f;
      for (std::size_t k = i; k < end; ++k) sum += static_cast<float>(samples[k]);
      out.push_back(sum / static_cast<float>(channels));
    }
  }
  return out;
}

}  // namespace plain

// Random device bytes with the values that sit on the rules' edges mixed in: full scale both
// ways, zero, and for floats NaN, infinities and values past full scale.
std::vector<std::uint8_t> edgy_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  const std::uint8_t patterns[][4] = {{0xFF, 0xFF, 0xFF, 0x7F}, {0x00, 0x00, 0x00, 0x80}, {0, 0, 0, 0},
                                      {0x00, 0x00, 0xC0, 0x7F}, {0x00, 0x00, 0x80, 0xFF}, {0x00, 0x00, 0xC0, 0x3F},
                                      {0xFF, 0x7F, 0x00, 0x80}, {0x01, 0x80, 0xFF, 0xFF}};
  for (std::size_t at = 0, k = 0; at + 4 <= n; at += 28, ++k) std::memcpy(&b[at], patterns[k % 8], 4);
  return b;
}

TEST(ChunkConverter, AgreesWithTheRulesSampleForSample) {
  struct Layout {
    std::uint16_t bits;
    SampleType type;
  };
  const Layout layouts[] = {{16, SampleType::kInteger}, {24, SampleType::kInteger}, {32, SampleType::kInteger},
                            {32, SampleType::kFloat},   {64, SampleType::kFloat},   {8, SampleType::kInteger},
                            {16, SampleType::kFloat}};
  const std::uint32_t rates[] = {48000, 44100, 96000, 16000, 8000, 0};
  // One converter for every case, so that the picks it keeps from one length and rate pair
  // to the next must never leak into a different one.
  ChunkConverter converter;
  std::uint32_t seed = 1;
  for (const Layout& layout : layouts) {
    for (std::uint16_t channels : {1, 2, 3, 6}) {
      for (std::size_t frames : {0, 1, 7, 441, 480}) {
        for (std::uint32_t rate : rates) {
          SCOPED_TRACE(::testing::Message() << layout.bits << (layout.type == SampleType::kFloat ? " float " : " int ")
                                            << channels << " ch, " << rate << " Hz, " << frames << " frames");
          // A partial frame at the end stays out.
          const std::size_t frame_bytes = layout.bits / 8 * channels;
          const auto bytes = edgy_bytes(frames * frame_bytes + frame_bytes / 2, seed++);
          const auto expected =
              plain::nearest_pcm16(plain::downmix(bytes, channels, layout.bits, layout.type), rate, 48000);
          // Twice: the second time with the picks it kept.
          ASSERT_EQ(converter.from_frames(bytes, channels, layout.bits, layout.type, rate, 48000), expected);
          ASSERT_EQ(converter.from_frames(bytes, channels, layout.bits, layout.type, rate, 48000), expected);
          ASSERT_EQ(to_pcm16(resample_nearest(downmix_to_mono(bytes, channels, layout.bits, layout.type), rate, 48000)),
                    expected);
        }
      }
    }
  }
}

TEST(ChunkConverter, DeviceBuffersAgreeWithTheRules) {
  ChunkConverter converter;
  std::uint32_t seed = 7;
  for (std::uint16_t channels : {0, 1, 2, 3, 6}) {
    for (std::uint32_t rate : {48000u, 44100u, 96000u, 0u}) {
      // Counts that leave a short last group for every channel count above 1.
      for (std::size_t n : {0, 1, 5, 481, 960, 2647}) {
        SCOPED_TRACE(::testing::Message() << channels << " ch, " << rate << " Hz, " << n << " samples");
        const auto bytes = edgy_bytes(n * 4, seed++);
        std::vector<float> f32(n);
        std::vector<std::int16_t> i16(n);
        if (n > 0) {
          std::memcpy(f32.data(), bytes.data(), n * 4);
          std::memcpy(i16.data(), bytes.data(), n * 2);
        }

        const auto f32_expected = plain::nearest_pcm16(plain::groups(f32, channels, 1.0f, false), rate, 48000);
        ASSERT_EQ(converter.from_f32(f32, channels, rate, 48000), f32_expected);
        ASSERT_EQ(to_pcm16(resample_nearest(mono_from_f32(f32, channels), rate, 48000)), f32_expected);

        const auto i16_expected = plain::nearest_pcm16(plain::groups(i16, channels, 32767.0f, true), rate, 48000);
        ASSERT_EQ(converter.from_i16(i16, channels, rate, 48000), i16_expected);
        ASSERT_EQ(to_pcm16(resample_nearest(mono_from_i16(i16, channels), rate, 48000)), i16_expected);
      }
    }
  }
}

TEST(MicDataCallback, OneChunkPerBufferAndTheCallbackTime) {
  auto [tx, rx] = make_channel<AudioChunk>();
  testing::FakeClock clock;
  clock.set(4242);
  auto last = std::make_shared<std::atomic<std::uint64_t>>(0);
  MicCallbackContext ctx{tx, last, 2, 48000, 48000, &clock};

  mic_data_callback(ctx, std::span<const std::int16_t>());
  EXPECT_EQ(last->load(), 4242u);
  AudioChunk chunk;
  ASSERT_EQ(rx.try_recv(chunk), RecvStatus::kValue);
  EXPECT_TRUE(chunk.empty()) << "an empty buffer still sends one empty chunk";

  std::vector<float> stereo(2 * 441, 0.25f);
  ctx.device_rate = 44100;
  mic_data_callback(ctx, std::span<const float>(stereo));
  ASSERT_EQ(rx.try_recv(chunk), RecvStatus::kValue);
  EXPECT_EQ(chunk.size(), 480u);
  EXPECT_EQ(chunk.front(), 8191);

  // The mixer gone: the chunk is dropped, the callback goes on.
  rx = Receiver<AudioChunk>();
  clock.set(5000);
  mic_data_callback(ctx, std::span<const float>(stereo));
  EXPECT_EQ(last->load(), 5000u);
}

}  // namespace
}  // namespace norvu::recap
