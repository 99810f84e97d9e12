// The silence gate of the system stream, driven with explicit instants.
#include <gtest/gtest.h>

#include <cmath>

#include "recap/pipeline/silence_gate.h"
#include "recap/pipeline/stream.h"
#include "unit/desktop/recap/pipeline/recording_app.h"

namespace norvu::recap {
namespace {

using Clock = SilenceGate::Clock;
using namespace std::chrono_literals;

AudioChunk constant(std::int16_t v, std::size_t n = 480) { return AudioChunk(n, v); }
const AudioChunk kSpeech = constant(3000);  // level about 0.09
const AudioChunk kSilence = constant(0);
const AudioChunk kQuiet = constant(10);     // level about 0.0003: silent normally, speech in a hold

// A chunk whose level is exactly `target` as a float: n samples, x of them 33 and the rest 32.
std::optional<AudioChunk> chunk_with_level(float target) {
  const double mean_square = double(target) * 32767.0 * double(target) * 32767.0;
  for (std::size_t n = 48000; n < 52000; ++n) {
    const double x0 = (mean_square * double(n) - 1024.0 * double(n)) / 65.0;
    for (double xd : {std::floor(x0), std::ceil(x0)}) {
      if (xd < 0 || xd > double(n)) continue;
      const auto x = static_cast<std::size_t>(xd);
      const double ms = (1024.0 * double(n - x) + 1089.0 * double(x)) / double(n) / (32767.0 * 32767.0);
      if (static_cast<float>(std::sqrt(ms)) != target) continue;
      AudioChunk c(n, 32);
      std::fill(c.begin(), c.begin() + static_cast<long>(x), std::int16_t{33});
      if (SilenceGate::level(c) == target) return c;
    }
  }
  return std::nullopt;
}

TEST(RecapGate, ThresholdIsSinglePrecisionAndALevelEqualToItIsSpeech) {
  const float threshold = SilenceGate::kBaseThreshold;
  std::uint32_t bits;
  std::memcpy(&bits, &threshold, 4);
  EXPECT_EQ(bits, 0x3a83126fu);

  auto at = chunk_with_level(threshold);
  ASSERT_TRUE(at) << "no chunk with a level of exactly 0.001 found";
  const auto t0 = Clock::now();
  SilenceGate gate(t0);
  EXPECT_TRUE(gate.process(*at, t0));

  // Just below it (one sample one step lower) is silence.
  AudioChunk below = *at;
  for (std::size_t i = 0; i < 200; ++i) below[i] = 32;  // a few 33s fewer
  ASSERT_LT(SilenceGate::level(below), threshold);
  SilenceGate fresh(t0);
  EXPECT_FALSE(fresh.process(below, t0));
}

TEST(RecapGate, LevelIsTheRootMeanSquareOverFullScale) {
  EXPECT_FLOAT_EQ(SilenceGate::level(constant(32767)), 1.0f);
  EXPECT_FLOAT_EQ(SilenceGate::level(constant(-32767)), 1.0f);
  AudioChunk half(4, 0);
  half[0] = half[1] = 32767;
  EXPECT_FLOAT_EQ(SilenceGate::level(half), static_cast<float>(std::sqrt(0.5)));
}

TEST(RecapGate, HangoverKeepsTheNext1500msOpenThenClosesOnce) {
  const auto t0 = Clock::now();
  SilenceGate gate(t0);
  struct Step {
    std::chrono::milliseconds at;
    const AudioChunk* chunk;
    bool open;
    bool end_of_speech;
  };
  const Step steps[] = {
      {0ms, &kSilence, false, false},     // nothing before the first speech
      {100ms, &kSpeech, true, false},
      {200ms, &kSilence, true, false},
      {1599ms, &kSilence, true, false},   // 1499 ms after the speech
      {1600ms, &kSilence, false, true},   // 1500 ms: closed, end of speech once
      {1700ms, &kSilence, false, false},
      {3000ms, &kSilence, false, false},
      {3100ms, &kSpeech, true, false},
      {4700ms, &kSilence, false, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(gate.process(*s.chunk, t0 + s.at), s.open);
    EXPECT_EQ(gate.take_end_of_speech(), s.end_of_speech);
  }
}

// Feeds `silent` silent and `loud` speech chunks spread over [from, from + 9 s].
void feed_window(SilenceGate& gate, Clock::time_point from, int silent, int loud) {
  const int total = silent + loud;
  for (int i = 0; i < total; ++i) {
    const auto at = from + std::chrono::milliseconds(9000LL * i / total);
    (void)gate.process(i < loud ? kSpeech : kSilence, at);
    (void)gate.take_health_change();
  }
}

TEST(RecapGate, NinetyPercentSilentWindowStartsAHoldEightyNineDoesNot) {
  struct Case {
    int silent, loud;
    bool hold;
  };
  for (const Case c : {Case{90, 10, true}, Case{89, 11, false}, Case{95, 5, true}, Case{100, 0, true}}) {
    SCOPED_TRACE(c.silent);
    const auto t0 = Clock::now();
    SilenceGate gate(t0);
    feed_window(gate, t0, c.silent, c.loud);
    (void)gate.process(kSilence, t0 + 10s);
    EXPECT_EQ(gate.holding(), c.hold);
    EXPECT_EQ(gate.take_health_change(),
              c.hold ? SilenceGate::HealthChange::kQuietSourceFound : SilenceGate::HealthChange::kNone);
    EXPECT_FLOAT_EQ(gate.threshold(), c.hold ? 0.0001f : 0.001f);
  }
}

TEST(RecapGate, FirstChunkLongAfterCreationFindsAnEmptyWindow) {
  const auto t0 = Clock::now();
  SilenceGate gate(t0);
  (void)gate.process(kSilence, t0 + 15s);
  EXPECT_FALSE(gate.holding());
  EXPECT_EQ(gate.take_health_change(), SilenceGate::HealthChange::kNone);
}

// The system stream's state with its gate created at t0, its events and log lines recorded.
struct GatedStream {
  std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>();
  test::LogLines logs;
  Clock::time_point t0 = Clock::now();
  StreamState st{"system", app, logs.sink()};
  GatedStream() { st.gate.emplace(t0); }
};

TEST(RecapGate, GateChunkReportsLowAudioOnceAndOkWhenTheHoldEnds) {
  GatedStream g;
  auto& [app, logs, t0, st] = g;

  // A quiet 10 s window: 95 % silent.
  for (int i = 0; i < 100; ++i)
    (void)gate_chunk(st, i < 5 ? kSpeech : kSilence, t0 + std::chrono::milliseconds(90 * i));
  EXPECT_TRUE(app->payloads("recap-stream-health").empty());
  // 10 s on: the hold starts; quieter chunks now count as speech.
  EXPECT_TRUE(gate_chunk(st, kQuiet, t0 + 10s));
  const std::string low = R"({"channel":"system","state":"low_audio","attempt":0,"detail":"quiet source"})";
  EXPECT_EQ(app->payloads("recap-stream-health"), std::vector<std::string>{low});
  EXPECT_TRUE(st.low_audio_reported);
  EXPECT_TRUE(gate_chunk(st, kQuiet, t0 + 20s));
  // Windows keep rolling in the hold but start no new one.
  EXPECT_EQ(app->payloads("recap-stream-health").size(), 1u);
  // 30 s after its start the hold ends at the next chunk: "ok".
  (void)gate_chunk(st, kSpeech, t0 + 40s);
  EXPECT_EQ(app->payloads("recap-stream-health").back(),
            R"({"channel":"system","state":"ok","attempt":0,"detail":null})");
  EXPECT_FALSE(st.low_audio_reported);
  EXPECT_FALSE(gate_chunk(st, kQuiet, t0 + 43s));  // normal threshold again
}

TEST(RecapGate, HoldEndingAtTheChunkThatClosesAQuietWindowStartsANewHoldAtOnce) {
  auto app = std::make_shared<test::RecordingApp>();
  StreamState st("system", app, [](const std::string&) {});
  const auto t0 = Clock::now();
  st.gate.emplace(t0);
  for (int i = 0; i < 50; ++i) (void)gate_chunk(st, kSilence, t0 + std::chrono::milliseconds(180 * i));
  (void)gate_chunk(st, kSilence, t0 + 10s);  // hold until t0 + 40 s; new window from 10 s
  // Quiet windows during the hold: [10, 20), [20, 30), [30, 40); the chunk at 40 s ends the
  // hold and closes the window that began at 30 s.
  for (int s = 20; s <= 30; s += 10) (void)gate_chunk(st, kSilence, t0 + std::chrono::seconds(s));
  for (int i = 1; i < 20; ++i) (void)gate_chunk(st, kSilence, t0 + 30s + std::chrono::milliseconds(400 * i));
  (void)gate_chunk(st, kSilence, t0 + 40s);
  const auto health = app->payloads("recap-stream-health");
  ASSERT_EQ(health.size(), 2u);
  EXPECT_NE(health[0].find("low_audio"), std::string::npos);
  EXPECT_NE(health[1].find("low_audio"), std::string::npos);
  EXPECT_TRUE(st.gate->holding());
}

TEST(RecapGate, EndOfSpeechIsQueuedOnceAndHeldBackChunksAreCounted) {
  GatedStream g;
  auto& [app, logs, t0, st] = g;
  queue_chunk(st, kSpeech, t0);
  queue_chunk(st, kSilence, t0 + 1s);
  queue_chunk(st, kSilence, t0 + 2s);  // closes
  queue_chunk(st, kSilence, t0 + 2100ms);
  EXPECT_EQ(st.control_queue, std::deque<std::string>{std::string(kEndOfSpeech)});
  EXPECT_EQ(st.audio_queue.size(), 2u);
  EXPECT_EQ(st.gated_chunks, 2u);

  // Every 100th held-back chunk writes one line.
  for (int i = 0; i < 298; ++i) queue_chunk(st, kSilence, t0 + 3s);
  EXPECT_EQ(st.gated_chunks, 300u);
  EXPECT_EQ(logs.containing("gate dropped chunk").size(), 3u);
  EXPECT_EQ(logs.containing("gate dropped chunk").back(),
            "[recap stream/system] gate dropped chunk (total gated_chunks=300)");
}

TEST(RecapGate, MicrophoneStreamHasNoGate) {
  auto app = std::make_shared<test::RecordingApp>();
  StreamState st("mic", app, [](const std::string&) {});
  EXPECT_FALSE(st.gate.has_value());
  for (int i = 0; i < 10; ++i) queue_chunk(st, kSilence);
  EXPECT_EQ(st.audio_queue.size(), 10u);
  EXPECT_TRUE(st.control_queue.empty());
  EXPECT_TRUE(app->events().empty());
}

}  // namespace
}  // namespace norvu::recap
