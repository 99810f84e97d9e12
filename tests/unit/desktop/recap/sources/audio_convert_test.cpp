#include "recap/sources/audio_convert.h"

#include <gtest/gtest.h>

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
