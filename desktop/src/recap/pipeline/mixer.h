// The mixer and recorder thread of a capture session: takes the microphone and system-audio
// chunks, runs the echo canceller on 480-sample frames, hands each channel to its stream,
// writes the saturated mono sum into the recording, notices a silent system output (and
// records the microphone alone meanwhile), trims a source that runs fast, reports "system"
// capture health, prints statistics and finalises the recording when both sources ended.
// Threading: one mixer per session, run on its own thread; it owns everything in its context
// and takes no lock. The seams (clock, waits, processor, log) are injected for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>
#include <functional>
#include <optional>
#include <string>

#include "core/events.h"
#include "core/result.h"
#include "recap/sources/channel.h"
#include "recap/pipeline/echo_canceller.h"
#include "recap/sources/log.h"
#include "recap/pipeline/wav_writer.h"

namespace norvu::recap {

inline constexpr std::size_t kMixerQueueBound = 9600;  // 200 ms per queue

struct MixerContext {
  Receiver<AudioChunk> mic_rx;
  Receiver<AudioChunk> sys_rx;
  Sender<AudioChunk> mic_stream;
  Sender<AudioChunk> sys_stream;
  core::AppHandlePtr app;
  WavWriter writer;
  bool aec_active = true;
};

// The mixer's view of time and of the outside world. Defaults: the steady clock, a real wait
// on the channel, the webrtc processor, standard error.
struct MixerSeams {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Waits at most `timeout` for one microphone chunk.
  std::function<RecvStatus(Receiver<AudioChunk>&, AudioChunk&, std::chrono::nanoseconds)> wait_mic =
      [](Receiver<AudioChunk>& rx, AudioChunk& out, std::chrono::nanoseconds timeout) {
        return rx.recv_for(timeout, out);
      };
  // Pauses a cycle once the microphone channel has ended, so the loop does not spin.
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<Result<EchoProcessorPtr>(bool aec_active)> make_processor = create_echo_canceller;
  LogFn log = core::eprintln;
};

struct MixerCounters {
  std::uint64_t mic_total = 0;
  std::uint64_t sys_total = 0;
  std::uint64_t mic_drops = 0;
  std::uint64_t sys_drops = 0;
  std::uint64_t mic_drift_drops = 0;
  std::uint64_t sys_drift_drops = 0;
};

// A queue of samples that holds at most kMixerQueueBound, dropping its oldest sample (and
// counting it) to make room. A ring whose room is taken once, at construction.
class SampleQueue {
 public:
  SampleQueue() : ring_(kMixerQueueBound) {}
  void push(std::int16_t sample, std::uint64_t& drops);
  void push(const std::int16_t* samples, std::size_t n, std::uint64_t& drops);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { head_ = size_ = 0; }
  // Moves the n oldest samples into out (n at most size()).
  void pop_into(std::int16_t* out, std::size_t n);
  std::int16_t pop();
  void drop_front(std::size_t n);
  AudioChunk take_all();

 private:
  std::vector<std::int16_t> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

class CaptureMixer {
 public:
  using Clock = MixerSeams::Clock;
  static constexpr auto kCycleWait = std::chrono::milliseconds(10);
  static constexpr auto kStallAfter = std::chrono::milliseconds(500);
  static constexpr auto kDriftEvery = std::chrono::seconds(5);
  static constexpr auto kStatsEvery = std::chrono::seconds(5);
  // Both size fields of the recording are brought up to date this often.
  static constexpr auto kCommitEvery = std::chrono::milliseconds(500);
  // How far (in samples, 30 ms) queued system audio may run ahead of the microphone's.
  static constexpr std::size_t kAlignSlack = 1440;

  // Creates the processor (when it can) and the queues; logs which way it runs.
  CaptureMixer(MixerContext context, MixerSeams seams = {});

  // One cycle. nullopt: go on; a result: the mixer has ended with it.
  std::optional<Result<void>> cycle();
  // Cycles until the end.
  Result<void> run();

  bool has_processor() const { return processor_ != nullptr; }
  bool sys_stalled() const { return sys_stalled_; }
  const MixerCounters& counters() const { return counters_; }
  std::size_t mic_wav_queued() const { return mic_wav_.size(); }
  std::size_t sys_wav_queued() const { return sys_wav_.size(); }

 private:
  void emit_system_health(const char* state, std::optional<std::string> detail, bool recoverable);
  void run_frames();
  void drift_correction(Clock::time_point now);
  Result<void> record();
  Result<void> finish();

  MixerContext ctx_;
  MixerSeams seams_;
  EchoProcessorPtr processor_;
  SampleQueue mic_apm_, sys_apm_, mic_wav_, sys_wav_;
  MixerCounters counters_;
  bool sys_stalled_ = false;
  bool mic_ended_ = false;
  bool sys_ended_ = false;
  Clock::time_point last_system_audio_, stats_timer_, start_, drift_timer_, commit_timer_;
};

// The mixer thread's body.
Result<void> run_capture_mixer(MixerContext context, MixerSeams seams = {});

// a + b limited to -32768 .. 32767.
inline std::int16_t saturating_sum(std::int16_t a, std::int16_t b) {
  const int s = int{a} + int{b};
  return static_cast<std::int16_t>(s > 32767 ? 32767 : (s < -32768 ? -32768 : s));
}

}  // namespace norvu::recap
