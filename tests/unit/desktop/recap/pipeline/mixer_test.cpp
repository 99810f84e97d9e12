// The mixer's cycle with injected chunks, a fake clock and a fake echo processor.
#include <gtest/gtest.h>

#include "recap/pipeline/mixer.h"
#include "support/test_env.h"
#include "unit/desktop/recap/pipeline/recording_app.h"

namespace norvu::recap {
namespace {

using namespace std::chrono_literals;
using Clock = CaptureMixer::Clock;

// Halves every near sample and counts the frames; the far frame is never touched.
class HalvingProcessor : public EchoProcessor {
 public:
  explicit HalvingProcessor(int* frames) : frames_(frames) {}
  void process(std::span<const std::int16_t, kApmFrameSamples>,
               std::span<std::int16_t, kApmFrameSamples> near) override {
    for (auto& s : near) s = static_cast<std::int16_t>(s / 2);
    ++*frames_;
  }

 private:
  int* frames_;
};

std::vector<AudioChunk> drain(Receiver<AudioChunk>& rx) {
  std::vector<AudioChunk> out;
  AudioChunk c;
  while (rx.try_recv(c) == RecvStatus::kValue) out.push_back(std::move(c));
  return out;
}

std::size_t total_len(const std::vector<AudioChunk>& chunks) {
  std::size_t n = 0;
  for (const auto& c : chunks) n += c.size();
  return n;
}

AudioChunk ramp(std::size_t n, int start) {
  AudioChunk c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<std::int16_t>(start + int(i));
  return c;
}

// A mixer whose clock moves only when the test says so.
class RecapMixer : public ::testing::Test {
 protected:
  enum class Processor { kHalving, kFailing };

  void make(Processor kind, bool aec = true, std::optional<std::filesystem::path> wav_path = {}) {
    auto [mic_tx, mic_rx] = make_channel<AudioChunk>();
    auto [sys_tx, sys_rx] = make_channel<AudioChunk>();
    auto [ms_tx, ms_rx] = make_channel<AudioChunk>();
    auto [ss_tx, ss_rx] = make_channel<AudioChunk>();
    mic_tx_ = std::move(mic_tx);
    sys_tx_ = std::move(sys_tx);
    mic_stream_ = std::move(ms_rx);
    sys_stream_ = std::move(ss_rx);
    path_ = wav_path.value_or(dir_ / "call.wav");
    auto writer = WavWriter::create(path_);
    ASSERT_TRUE(writer) << writer.error();
    MixerContext ctx{std::move(mic_rx), std::move(sys_rx), std::move(ms_tx), std::move(ss_tx), app_,
                     std::move(writer).value(), aec};
    MixerSeams seams;
    seams.now = [this] { return now_; };
    seams.wait_mic = [](Receiver<AudioChunk>& rx, AudioChunk& out, std::chrono::nanoseconds) {
      return rx.try_recv(out);
    };
    seams.sleep = [](std::chrono::nanoseconds) {};
    seams.make_processor = [this, kind](bool active) -> Result<EchoProcessorPtr> {
      aec_seen_ = active;
      if (kind == Processor::kFailing) return error("APM init: no processor here");
      return EchoProcessorPtr(std::make_unique<HalvingProcessor>(&frames_));
    };
    seams.log = logs_.sink();
    mixer_.emplace(std::move(ctx), std::move(seams));
  }

  // One cycle at the current time, then the clock moves on by 10 ms.
  void cycle(std::optional<AudioChunk> mic, std::vector<AudioChunk> sys = {}) {
    if (mic) mic_tx_.send(std::move(*mic));
    for (auto& c : sys) sys_tx_.send(std::move(c));
    auto end = mixer_->cycle();
    ASSERT_FALSE(end.has_value());
    now_ += 10ms;
  }

  Result<void> finish() {
    mic_tx_.reset();
    sys_tx_.reset();
    for (int i = 0; i < 5; ++i) {
      if (auto end = mixer_->cycle()) return std::move(*end);
    }
    return error("mixer did not end");
  }

  std::vector<std::string> health() const { return app_->payloads("recap-capture-health"); }

  test::TempDir dir_{"norvu-mixer"};
  std::filesystem::path path_;
  std::shared_ptr<test::RecordingApp> app_ = std::make_shared<test::RecordingApp>();
  test::LogLines logs_;
  Clock::time_point now_ = Clock::now();
  Sender<AudioChunk> mic_tx_, sys_tx_;
  Receiver<AudioChunk> mic_stream_, sys_stream_;
  std::optional<CaptureMixer> mixer_;
  int frames_ = 0;
  bool aec_seen_ = false;
};

const std::string kStalled =
    R"({"channel":"system","state":"stalled","detail":"no audio for 500ms","recoverable":true})";
const std::string kOk = R"({"channel":"system","state":"ok","detail":null,"recoverable":false})";

TEST_F(RecapMixer, NoSystemAudioStallsAfter500msWithTheMicrophoneAloneAndRaw) {
  make(Processor::kHalving);
  EXPECT_EQ(logs_.lines().front(), "[recap mixer] APM enabled (AEC=true, NS=VeryHigh)");
  // 490 ms of microphone audio in 441-sample chunks: waits for frames, nothing out yet.
  for (int i = 0; i < 50; ++i) cycle(AudioChunk(441, 1000));
  EXPECT_TRUE(health().empty());
  EXPECT_TRUE(drain(mic_stream_).empty());
  cycle(AudioChunk(441, 1000));  // at 500 ms
  EXPECT_EQ(health(), std::vector<std::string>{kStalled});
  EXPECT_TRUE(mixer_->sys_stalled());
  // The processing queue (bounded at 200 ms) went out once as one chunk; then raw chunks.
  auto out = drain(mic_stream_);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), kMixerQueueBound);
  EXPECT_EQ(mixer_->counters().mic_drops, 51u * 441u - kMixerQueueBound);
  cycle(AudioChunk(441, 1000));
  cycle(AudioChunk(300, 1000));
  out = drain(mic_stream_);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], AudioChunk(441, 1000));
  EXPECT_EQ(out[1], AudioChunk(300, 1000));
  EXPECT_TRUE(drain(sys_stream_).empty());
  EXPECT_EQ(frames_, 0);
  ASSERT_TRUE(finish());
  const auto samples = test::wav_samples(path_);
  EXPECT_EQ(samples, AudioChunk(kMixerQueueBound + 441 + 300, 1000));  // the microphone alone, unprocessed
}

TEST_F(RecapMixer, SystemAudioStoppingMidFrameStillStallsAndFreesTheMicrophone) {
  make(Processor::kHalving);
  // System chunks of 700 samples leave 220 behind after each frame... then stop.
  for (int i = 0; i < 12; ++i) cycle(AudioChunk(480, 100), {AudioChunk(i < 10 ? 700 : 0, 7)});
  for (int i = 0; i < 60; ++i) cycle(AudioChunk(480, 100));
  EXPECT_EQ(health(), std::vector<std::string>{kStalled});
  const auto frames_before = frames_;
  drain(mic_stream_);
  cycle(AudioChunk(480, 100));
  EXPECT_EQ(drain(mic_stream_), std::vector<AudioChunk>{AudioChunk(480, 100)});
  EXPECT_EQ(frames_, frames_before);
}

TEST_F(RecapMixer, ASystemRemainderShorterThanAFrameDoesNotHoldTheStallBack) {
  make(Processor::kHalving);
  // Three 700-sample system chunks against 480-sample microphone chunks: four frames, and
  // 180 system samples that no frame can take without more system audio.
  for (int i = 0; i < 3; ++i) cycle(AudioChunk(480, 100), {AudioChunk(700, 7)});
  // Up to 490 ms after the last system chunk.
  for (int i = 0; i < 49; ++i) cycle(AudioChunk(480, 100));
  EXPECT_EQ(frames_, 4);
  EXPECT_TRUE(health().empty());
  EXPECT_FALSE(mixer_->sys_stalled());
  EXPECT_EQ(total_len(drain(mic_stream_)), 4u * 480u);
  EXPECT_EQ(drain(sys_stream_), std::vector<AudioChunk>(4, AudioChunk(480, 7)));

  cycle(AudioChunk(480, 100));  // 500 ms after it
  EXPECT_EQ(health(), std::vector<std::string>{kStalled});
  EXPECT_TRUE(mixer_->sys_stalled());
  // The waiting microphone audio goes out once, whole and unprocessed; then each raw chunk.
  auto out = drain(mic_stream_);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], AudioChunk(kMixerQueueBound, 100));
  cycle(AudioChunk(480, 100));
  cycle(AudioChunk(300, 100));
  out = drain(mic_stream_);
  EXPECT_EQ(out, (std::vector<AudioChunk>{AudioChunk(480, 100), AudioChunk(300, 100)}));
  EXPECT_TRUE(drain(sys_stream_).empty());
  EXPECT_EQ(frames_, 4);

  ASSERT_TRUE(finish());
  // The four processed frames with their system partners, then the microphone alone.
  AudioChunk expected(4 * 480, 50 + 7);
  expected.insert(expected.end(), kMixerQueueBound + 480 + 300, 100);
  EXPECT_EQ(test::wav_samples(path_), expected);
}

TEST_F(RecapMixer, SystemAudioQueuedWhileTheMicrophoneWasSilentIsNotPairedWithLaterSpeech) {
  make(Processor::kHalving);
  // 150 ms of system audio before the microphone delivers anything.
  for (int i = 0; i < 15; ++i) cycle(std::nullopt, {AudioChunk(480, static_cast<std::int16_t>(i))});
  EXPECT_EQ(mixer_->counters().sys_drops, 0u);
  // The microphone starts: the far end is kept at most 30 ms older than the near end.
  cycle(AudioChunk(480, 1), {AudioChunk(480, 15)});
  const auto sys_out = drain(sys_stream_);
  ASSERT_EQ(sys_out.size(), 1u);
  EXPECT_EQ(sys_out[0].front(), 12);  // 16 chunks queued, 3 of slack behind the newest
  EXPECT_EQ(mixer_->counters().sys_drops, 12u * 480u);
  // Side by side, with the system running a chunk ahead, nothing more is trimmed.
  for (int i = 0; i < 50; ++i) cycle(AudioChunk(480, 1), {AudioChunk(480, 2)});
  EXPECT_EQ(mixer_->counters().sys_drops, 12u * 480u);
}

TEST_F(RecapMixer, SoundComingBackReportsOkAndTheSumResumes) {
  make(Processor::kHalving);
  for (int i = 0; i < 51; ++i) cycle(AudioChunk(480, 100));
  ASSERT_EQ(health(), std::vector<std::string>{kStalled});
  const std::size_t written_while_stalled = kMixerQueueBound;
  cycle(AudioChunk(480, 100), {AudioChunk(480, 7)});
  EXPECT_EQ(health(), (std::vector<std::string>{kStalled, kOk}));
  EXPECT_FALSE(mixer_->sys_stalled());
  for (int i = 0; i < 10; ++i) cycle(AudioChunk(480, 100), {AudioChunk(480, 7)});
  ASSERT_TRUE(finish());
  const auto samples = test::wav_samples(path_);
  ASSERT_EQ(samples.size(), written_while_stalled + 11u * 480u);
  // The microphone chunk of the cycle that ends the stall was taken raw (the cycle looks at
  // the microphone first); after it, the processed microphone (halved) plus the system audio.
  // The last processed frame has no system partner left and is written alone at the end.
  for (std::size_t i = written_while_stalled; i < samples.size(); ++i) {
    const int expected = i < written_while_stalled + 480 ? 100 + 7 : (i < samples.size() - 480 ? 50 + 7 : 50);
    ASSERT_EQ(samples[i], expected) << i;
  }
}

TEST_F(RecapMixer, EveryStreamedMicrophoneSampleReachesTheRecordingAcrossStalls) {
  make(Processor::kHalving);
  std::size_t streamed = 0;
  auto streamed_now = [&] { streamed += total_len(drain(mic_stream_)); };
  // Stalled from the start; the sound comes back in a cycle that also brings a (raw)
  // microphone chunk, which then waits for a system partner ahead of the processed frames.
  for (int i = 0; i < 51; ++i) cycle(AudioChunk(480, 100));
  ASSERT_TRUE(mixer_->sys_stalled());
  for (int i = 0; i < 20; ++i) cycle(AudioChunk(480, 100), {AudioChunk(480, 7)});
  ASSERT_FALSE(mixer_->sys_stalled());
  EXPECT_EQ(mixer_->mic_wav_queued(), 480u);
  streamed_now();
  // The system output goes quiet again: at the stall the full processing queue joins the
  // recording's queue behind the microphone samples still waiting there.
  for (int i = 0; i < 60; ++i) cycle(AudioChunk(480, 100));
  ASSERT_TRUE(mixer_->sys_stalled());
  streamed_now();
  ASSERT_TRUE(finish());
  streamed_now();
  EXPECT_EQ(test::wav_samples(path_).size(), streamed);
}

TEST_F(RecapMixer, WithTheProcessorEveryStreamedChunkIs480Samples) {
  make(Processor::kHalving);
  const std::size_t mic_sizes[] = {441, 100, 1000, 7, 480, 960, 333};
  const std::size_t sys_sizes[] = {480, 2000, 13, 441, 700, 50, 900};
  std::size_t mic_in = 0, sys_in = 0;
  for (int round = 0; round < 6; ++round) {
    for (std::size_t k = 0; k < 7; ++k) {
      cycle(ramp(mic_sizes[k], 0), {ramp(sys_sizes[k], 0)});
      mic_in += mic_sizes[k];
      sys_in += sys_sizes[k];
    }
  }
  const auto mic_out = drain(mic_stream_);
  const auto sys_out = drain(sys_stream_);
  ASSERT_FALSE(mic_out.empty());
  EXPECT_EQ(mic_out.size(), sys_out.size());
  EXPECT_EQ(static_cast<int>(mic_out.size()), frames_);
  for (const auto& c : mic_out) ASSERT_EQ(c.size(), 480u);
  for (const auto& c : sys_out) ASSERT_EQ(c.size(), 480u);
  EXPECT_EQ(total_len(mic_out), std::min(mic_in, sys_in) / 480 * 480);
  EXPECT_TRUE(health().empty());
}

TEST_F(RecapMixer, WithoutAProcessorBothStreamsGetTheChunksAsDeliveredAndSumsSaturate) {
  make(Processor::kFailing);
  EXPECT_EQ(logs_.lines().front(),
            "[recap mixer] APM init failed: APM init: no processor here \u2014 running raw audio");
  cycle(AudioChunk(3, 30000), {AudioChunk(2, 10000), AudioChunk(1, 10000)});
  cycle(AudioChunk(2, -30000), {AudioChunk(2, -10000)});
  cycle(AudioChunk(1, 5), {AudioChunk(1, -7)});
  const auto mic_out = drain(mic_stream_);
  const auto sys_out = drain(sys_stream_);
  EXPECT_EQ(mic_out, (std::vector<AudioChunk>{AudioChunk(3, 30000), AudioChunk(2, -30000), AudioChunk(1, 5)}));
  EXPECT_EQ(sys_out, (std::vector<AudioChunk>{AudioChunk(2, 10000), AudioChunk(1, 10000),
                                              AudioChunk(2, -10000), AudioChunk(1, -7)}));
  ASSERT_TRUE(finish());
  EXPECT_EQ(test::wav_samples(path_),
            (std::vector<std::int16_t>{32767, 32767, 32767, -32768, -32768, -2}));
}

TEST_F(RecapMixer, AecFlagReachesTheProcessorFactory) {
  make(Processor::kHalving, false);
  EXPECT_FALSE(aec_seen_);
  EXPECT_EQ(logs_.lines().front(), "[recap mixer] APM enabled (AEC=false, NS=VeryHigh)");
}

TEST_F(RecapMixer, FastMicrophoneIsTrimmedEveryFiveSeconds) {
  make(Processor::kFailing);
  // 1 % surplus: 485 microphone samples per 10 ms against 480 of system audio.
  for (int i = 0; i < 1600; ++i) cycle(AudioChunk(485, 1), {AudioChunk(480, 1)});
  const auto lines = logs_.containing("drift correction");
  ASSERT_EQ(lines.size(), 3u);  // at 5, 10 and 15 s
  for (const auto& l : lines) EXPECT_EQ(l.rfind("[recap mixer] mic drift correction: dropped ", 0), 0u) << l;
  EXPECT_NE(lines[0].find("(mic_total=242985 expected=240000)"), std::string::npos) << lines[0];
  EXPECT_GT(mixer_->counters().mic_drift_drops, 0u);
  EXPECT_EQ(mixer_->counters().sys_drift_drops, 0u);
  EXPECT_EQ(logs_.containing("[recap mixer] mic_total=").size(), 3u);
  EXPECT_TRUE(logs_.containing("sys drift").empty());
}

TEST_F(RecapMixer, TotalsAtTheLimitAreNotCorrected) {
  make(Processor::kFailing);
  // 0.2 % surplus stays under 1.005 x expected: no correction and no line.
  for (int i = 0; i < 1001; ++i) cycle(AudioChunk(481, 1), {AudioChunk(480, 1)});
  EXPECT_EQ(logs_.containing("[recap mixer] mic_total=").size(), 2u);
  for (const auto& l : logs_.containing("drift correction")) ADD_FAILURE() << l;
}

TEST_F(RecapMixer, StoppedMicrophoneFillsTheSystemQueueWithoutStallOrOutput) {
  make(Processor::kHalving);
  for (int i = 0; i < 100; ++i) cycle(std::nullopt, {AudioChunk(480, 3)});
  EXPECT_EQ(mixer_->counters().sys_drops, 100u * 480u - kMixerQueueBound);
  EXPECT_TRUE(drain(mic_stream_).empty());
  EXPECT_TRUE(drain(sys_stream_).empty());
  EXPECT_TRUE(health().empty());
  ASSERT_TRUE(finish());
  EXPECT_TRUE(test::wav_samples(path_).empty());
}

TEST_F(RecapMixer, AtTheEndQueuedMicrophoneSamplesAreWrittenAloneAndSystemOnesDropped) {
  make(Processor::kFailing);
  cycle(AudioChunk(100, 2), {AudioChunk(40, 1)});
  cycle(AudioChunk(10, 2));
  cycle(std::nullopt, {AudioChunk(500, 9)});  // more system than microphone
  ASSERT_TRUE(finish());
  const auto samples = test::wav_samples(path_);
  ASSERT_EQ(samples.size(), 110u);
  for (std::size_t i = 0; i < 110; ++i) EXPECT_EQ(samples[i], i < 40 ? 3 : 11) << i;
  EXPECT_EQ(logs_.containing("[recap mixer] final:").back(),
            "[recap mixer] final: mic_total=110 sys_total=540 mic_drops=0 sys_drops=0 "
            "mic_drift_drops=0 sys_drift_drops=0");
}

TEST_F(RecapMixer, HeaderSizesFollowTheRecordingWhileItRuns) {
  make(Processor::kFailing);
  for (int i = 0; i < 120; ++i) cycle(AudioChunk(480, 1), {AudioChunk(480, 1)});
  // Not finalised: the header already counts (nearly) everything written.
  const auto bytes = test::read_bytes(path_);
  ASSERT_GE(bytes.size(), 44u);
  const auto data = test::le32(bytes, 40);
  EXPECT_EQ(test::le32(bytes, 4), data + 36);
  EXPECT_EQ(bytes.size(), 44u + data);
  EXPECT_GE(data, 2u * 480u * 100u);
}

TEST_F(RecapMixer, WriteErrorEndsTheMixerWithWavWrite) {
  make(Processor::kFailing, true, "/dev/full");
  std::optional<Result<void>> end;
  for (int i = 0; i < 100 && !end; ++i) {
    mic_tx_.send(AudioChunk(480, 1));
    sys_tx_.send(AudioChunk(480, 1));
    end = mixer_->cycle();
    now_ += 10ms;
  }
  ASSERT_TRUE(end.has_value());
  ASSERT_FALSE(*end);
  EXPECT_EQ(end->error().rfind("wav write: ", 0), 0u) << end->error();
  EXPECT_TRUE(health().empty());
}

TEST(RecapSampleQueue, BoundDropsTheOldestAndCountsSaturate) {
  SampleQueue q;
  std::uint64_t drops = 0;
  for (int i = 0; i < 9700; ++i) q.push(static_cast<std::int16_t>(i % 30000), drops);
  EXPECT_EQ(q.size(), kMixerQueueBound);
  EXPECT_EQ(drops, 100u);
  EXPECT_EQ(q.pop(), 100);
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (int i = 0; i < 9600; ++i) q.push(1, max);
  EXPECT_EQ(max, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_sum(30000, 10000), 32767);
  EXPECT_EQ(saturating_sum(-30000, -10000), -32768);
  EXPECT_EQ(saturating_sum(-5, 3), -2);
}

}  // namespace
}  // namespace norvu::recap
