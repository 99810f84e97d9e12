// The echo canceller over the real library, on speech with a synthetic 40 ms echo path: it
// removes the echo of the far end, keeps the near end during double talk, and passes the
// signal through noise suppression alone when echo cancellation is off.
#include <gtest/gtest.h>

#include <algorithm>

#include "integration/desktop/recap/pipeline/echo_measure.h"
#include "recap/pipeline/echo_canceller.h"

namespace norvu::recap {
namespace {

struct Run {
  std::vector<std::int16_t> far, near, mic, out;
};

Run run_scene(bool aec) {
  Run r;
  for (int i = 0; i < 2; ++i) {
    auto part = test::speak("Thank you for calling, how can I help you with your account today", "en");
    r.far.insert(r.far.end(), part.begin(), part.end());
    r.far.insert(r.far.end(), 24000, 0);
  }
  if (r.far.empty()) return r;
  auto b = test::speak("I would like to change my billing address please", "en+f3");
  r.near.assign(r.far.size(), 0);
  const std::size_t at = r.far.size() / 2;
  for (std::size_t i = 0; i < b.size() && at + i < r.near.size(); ++i) r.near[at + i] = static_cast<std::int16_t>(b[i] / 2);
  r.mic.resize(r.far.size());
  for (std::size_t i = 0; i < r.far.size(); ++i) {
    const double v = r.near[i] + (i >= 1920 ? 0.5 * r.far[i - 1920] : 0.0);
    r.mic[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  auto apm = create_echo_canceller(aec);
  EXPECT_TRUE(apm) << apm.error();
  if (!apm) return r;
  r.out = r.mic;
  for (std::size_t off = 0; off + kApmFrameSamples <= r.out.size(); off += kApmFrameSamples) {
    const std::vector<std::int16_t> far_before(r.far.begin() + long(off), r.far.begin() + long(off + kApmFrameSamples));
    apm.value()->process(std::span<const std::int16_t, kApmFrameSamples>(r.far.data() + off, kApmFrameSamples),
                         std::span<std::int16_t, kApmFrameSamples>(r.out.data() + off, kApmFrameSamples));
    EXPECT_TRUE(std::equal(far_before.begin(), far_before.end(), r.far.begin() + long(off)));
  }
  return r;
}

TEST(RecapEchoCanceller, RemovesASyntheticEchoAndKeepsTheNearEnd) {
  const auto r = run_scene(true);
  if (r.far.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
  const auto f = test::echo_figures(r.far, r.near, r.mic, r.out, 300);
  ASSERT_GT(f.far_only_frames, 100u);
  ASSERT_GT(f.double_talk_frames, 20u);
  EXPECT_GE(f.erle_db, 10.0);
  EXPECT_GE(f.double_talk_db, -10.0);
}

TEST(RecapEchoCanceller, WithoutEchoCancellationTheEchoStays) {
  const auto r = run_scene(false);
  if (r.far.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
  const auto f = test::echo_figures(r.far, r.near, r.mic, r.out, 300);
  EXPECT_LT(f.erle_db, 6.0);
}

TEST(RecapEchoCanceller, SampleConversionsRoundAndClamp) {
  EXPECT_EQ(float_to_sample(1.5f), 32767);
  EXPECT_EQ(float_to_sample(-1.5f), -32767);
  EXPECT_EQ(float_to_sample(0.5f / 32767.0f), 1);   // half away from zero
  EXPECT_EQ(float_to_sample(-0.5f / 32767.0f), -1);
  EXPECT_EQ(float_to_sample(sample_to_float(-32768)), -32767);
  EXPECT_FLOAT_EQ(sample_to_float(16384), 0.5f);
}

}  // namespace
}  // namespace norvu::recap
