// Microphone plus loopback capture against a private PulseAudio daemon (tests/support/pulse_rig):
// the CPU time they cost per second of audio, with the daemon's own share measured in the same
// run against a baseline of the daemon playing the same tones without capture; and the size of
// the buffers the server delivers. The reference is two `parec` recorders on the same devices in
// the same sample specs (the rig's defaults: the microphone float32le mono, the speakers s16le
// stereo, both 48 kHz) at the same 10 ms latency; both sides must deliver every second of audio
// before their figures count. A last stretch runs the capture and the recorders side by side
// over the same windows, so that both programs meet the same load on the machine.
// Processor time is read from the scheduler's nanosecond counters
// (the tick counts of /proc/{pid}/stat are 10 ms steps, a third of a percent of a 3 s window).
// Three repetitions, each with its own baseline and reference.
// The conversion of one 10 ms packet is measured on its own.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "recap/sources/audio_convert.h"
#include "recap/sources/loopback.h"
#include "recap/sources/mic.h"
#include "support/child_process.h"
#include "support/pulse_rig.h"
#include "support/test_env.h"

namespace {

using namespace norvu::recap;
using norvu::test::PulseRig;

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Processor time of every live thread of `pid`, from the scheduler's own nanosecond counter
// (the first field of /proc/{pid}/task/{tid}/schedstat). The daemon's and the recorders'
// threads live for the whole measurement, so none goes missing between two readings.
double pid_cpu_seconds(pid_t pid) {
  std::error_code ec;
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

class NullApp : public norvu::core::AppHandle {
 public:
  bool emit_all(std::string_view, const boost::json::value&) override { return true; }
};

// Drains a channel on its own thread, keeping the chunk sizes and the gaps between arrivals
// (a server that delivers in bursts shows as long gaps, whatever the chunk size).
class Drain {
 public:
  explicit Drain(Receiver<AudioChunk> rx)
      : thread_([this, rx = std::move(rx)]() mutable {
          auto last = std::chrono::steady_clock::now();
          while (auto chunk = rx.recv()) {
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(mutex_);
            sizes_.push_back(chunk->size());
            gaps_ms_.push_back(std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
          }
        }) {}
  ~Drain() { thread_.join(); }
  // Samples received so far.
  std::size_t samples() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto s : sizes_) n += s;
    return n;
  }
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(mutex_);
    return sizes_;
  }
  // The 99th percentile of the gaps between arrivals, past the first second.
  double gap_p99_ms() {
    std::lock_guard lock(mutex_);
    if (gaps_ms_.size() < 200) return 0;
    std::vector<double> g(gaps_ms_.begin() + 100, gaps_ms_.end());
    std::sort(g.begin(), g.end());
    return g[g.size() * 99 / 100];
  }

 private:
  std::mutex mutex_;
  std::vector<std::size_t> sizes_;
  std::vector<double> gaps_ms_;
  std::thread thread_;
};

// CPU seconds of a set of processes.
double pids_cpu_seconds(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t p : pids) total += pid_cpu_seconds(p);
  return total;
}

constexpr double kWindowSeconds = 3.0;

// pulseaudio's own recorder on both devices, in the sample specs the capture asks for (each
// device's own) and at the same 10 ms latency, each into a file whose growth shows that it
// really records (parec's default spec, 44.1 kHz s16 stereo, would make the daemon convert
// for it, and a recorder that could not open its device costs nothing).
class ParecRecorders {
 public:
  explicit ParecRecorders(PulseRig& rig) {
    const PulseRig::Options spec;
    references_ = {
        {PulseRig::kMicSource, spec.mic_format, spec.mic_rate, spec.mic_channels, 4},
        {std::string(PulseRig::kSpeakerSink) + ".monitor", spec.speaker_format, spec.speaker_rate,
         spec.speaker_channels, 2},
    };
    for (const Reference& r : references_) {
      files_.push_back(dir_ / ("rec-" + std::to_string(files_.size()) + ".raw"));
      norvu::test::ChildOptions opts;
      opts.argv = {"/usr/bin/parec", "--device=" + r.device, "--format=" + r.format,
                   "--rate=" + std::to_string(r.rate), "--channels=" + std::to_string(r.channels),
                   "--latency-msec=10", "--raw", files_.back().string()};
      opts.env = rig.env();
      recorders_.push_back(std::make_unique<norvu::test::ChildProcess>(std::move(opts)));
    }
  }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    for (const auto& r : recorders_) out.push_back(r->pid());
    return out;
  }
  // The start of a measured stretch.
  void mark() {
    sizes_.clear();
    std::error_code ec;
    for (const auto& f : files_) sizes_.push_back(std::filesystem::file_size(f, ec));
  }
  // Why the recorders did not record (nearly) `seconds` of audio since mark(), if they did not.
  std::optional<std::string> short_of(double seconds) {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const Reference& r = references_[i];
      std::error_code ec;
      const double expected = seconds * r.rate * r.channels * r.bytes_per_sample;
      const double got = static_cast<double>(std::filesystem::file_size(files_[i], ec) - sizes_[i]);
      if (!recorders_[i]->running() || ec || got < 0.9 * expected)
        return "parec did not record " + r.device + " for the whole window: " + recorders_[i]->err();
    }
    return std::nullopt;
  }

 private:
  struct Reference {
    std::string device, format;
    std::uint32_t rate, channels, bytes_per_sample;
  };
  std::vector<Reference> references_;
  norvu::test::TempDir dir_{"norvu-bench-parec"};
  std::vector<std::filesystem::path> files_;
  std::vector<std::unique_ptr<norvu::test::ChildProcess>> recorders_;
  std::vector<std::uintmax_t> sizes_;
};

// CPU seconds of the daemon (and of this process) over one window.
std::pair<double, double> measure_window(PulseRig& rig) {
  const double d0 = pid_cpu_seconds(rig.pid()), p0 = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(kWindowSeconds));
  return {pid_cpu_seconds(rig.pid()) - d0, process_cpu_seconds() - p0};
}

void BM_MicAndLoopbackCapture(benchmark::State& state) {
  PulseRig rig;
  if (!rig.ok()) {
    state.SkipWithError(rig.error().c_str());
    return;
  }
  rig.use_in_this_process();
  auto speakers = rig.play_tone(PulseRig::kSpeakerSink, 440, 600);
  auto mic_feed = rig.play_tone(PulseRig::kMicSink, 1000, 600);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Baseline: the daemon playing both tones, nobody capturing.
  double baseline_daemon = 0;
  for (int i = 0; i < 2; ++i) baseline_daemon += measure_window(rig).first;
  baseline_daemon /= 2;

  // Reference: the two recorders alone.
  double parec_total = 0, parec_alone = 0;
  {
    ParecRecorders recorders(rig);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<pid_t> pids = recorders.pids();
    pids.push_back(rig.pid());
    recorders.mark();
    const double c0 = pids_cpu_seconds(pids), r0 = pids_cpu_seconds(recorders.pids());
    std::this_thread::sleep_for(std::chrono::duration<double>(2 * kWindowSeconds));
    parec_total = (pids_cpu_seconds(pids) - c0) / 2;
    parec_alone = (pids_cpu_seconds(recorders.pids()) - r0) / 2;
    if (auto why = recorders.short_of(2 * kWindowSeconds)) {
      state.SkipWithError(why->c_str());
      return;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto app = std::make_shared<NullApp>();
  auto [mic_tx, mic_rx] = make_channel<AudioChunk>();
  auto [sys_tx, sys_rx] = make_channel<AudioChunk>();
  auto mic = start_mic_thread(48000, mic_tx, app, std::nullopt, MicDeps{pulse_mic_source()});
  auto loopback = start_loopback_thread(48000, sys_tx, app, LoopbackDeps{pulse_loopback_source()});
  mic_tx.reset();
  sys_tx.reset();
  if (!mic || !loopback) {
    state.SkipWithError((mic.error() + loopback.error()).c_str());
    return;
  }
  Drain mic_drain(std::move(mic_rx)), sys_drain(std::move(sys_rx));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  double daemon = 0, process = 0;
  int windows = 0;
  const std::size_t mic0 = mic_drain.samples(), sys0 = sys_drain.samples();
  for (auto _ : state) {
    auto [d, p] = measure_window(rig);
    daemon += d;
    process += p;
    ++windows;
    state.SetIterationTime(kWindowSeconds);
  }
  const std::size_t mic_samples = mic_drain.samples() - mic0, sys_samples = sys_drain.samples() - sys0;

  // The capture and the recorders side by side, over the same windows: the machine's load
  // (other processes, the daemon's own ups and downs) weighs on both alike.
  double side_process = 0, side_parec = 0;
  {
    ParecRecorders recorders(rig);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    recorders.mark();
    const double p0 = process_cpu_seconds(), r0 = pids_cpu_seconds(recorders.pids());
    std::this_thread::sleep_for(std::chrono::duration<double>(2 * kWindowSeconds));
    side_process = (process_cpu_seconds() - p0) / 2;
    side_parec = (pids_cpu_seconds(recorders.pids()) - r0) / 2;
    if (auto why = recorders.short_of(2 * kWindowSeconds)) {
      state.SkipWithError(why->c_str());
      return;
    }
  }
  mic.value().stop();
  loopback.value().stop();

  const double audio_seconds = kWindowSeconds * windows;
  // Both captures must have delivered (nearly) every sample of the windows.
  if (static_cast<double>(std::min(mic_samples, sys_samples)) < 0.9 * 48000 * audio_seconds) {
    state.SkipWithError(("the capture delivered " + std::to_string(mic_samples) + " microphone and " +
                         std::to_string(sys_samples) + " system samples in " +
                         std::to_string(audio_seconds) + " s")
                            .c_str());
    return;
  }
  const double capture_pct = 100.0 * process / audio_seconds;
  const double daemon_pct = 100.0 * daemon / audio_seconds;
  const double baseline_pct = 100.0 * baseline_daemon / kWindowSeconds;
  state.counters["process_cpu_pct"] = capture_pct;
  state.counters["daemon_cpu_pct"] = daemon_pct;
  state.counters["daemon_baseline_cpu_pct"] = baseline_pct;
  state.counters["together_cpu_pct"] = capture_pct + daemon_pct - baseline_pct;
  const double parec_pct = 100.0 * parec_total / kWindowSeconds - baseline_pct;
  state.counters["parec_together_cpu_pct"] = parec_pct;
  state.counters["together_vs_parec"] = parec_pct > 0 ? (capture_pct + daemon_pct - baseline_pct) / parec_pct : 0;
  // The two programs alone, without the daemon's share (which varies more between windows
  // than either program costs).
  const double parec_alone_pct = 100.0 * parec_alone / kWindowSeconds;
  state.counters["parec_process_cpu_pct"] = parec_alone_pct;
  state.counters["process_vs_parec"] = parec_alone_pct > 0 ? capture_pct / parec_alone_pct : 0;
  state.counters["side_by_side_process_cpu_pct"] = 100.0 * side_process / kWindowSeconds;
  state.counters["side_by_side_parec_process_cpu_pct"] = 100.0 * side_parec / kWindowSeconds;
  state.counters["side_by_side_process_vs_parec"] = side_parec > 0 ? side_process / side_parec : 0;

  for (auto [name, drain] : {std::pair{"mic", &mic_drain}, std::pair{"system", &sys_drain}}) {
    const auto sizes = drain->sizes();
    if (sizes.empty()) continue;
    const std::size_t largest = *std::max_element(sizes.begin(), sizes.end());
    double total = 0;
    for (auto n : sizes) total += static_cast<double>(n);
    state.counters[std::string(name) + "_max_buffer_ms"] = static_cast<double>(largest) / 48.0;
    state.counters[std::string(name) + "_mean_buffer_ms"] = total / static_cast<double>(sizes.size()) / 48.0;
    state.counters[std::string(name) + "_arrival_gap_p99_ms"] = drain->gap_p99_ms();
  }
}
BENCHMARK(BM_MicAndLoopbackCapture)
    ->UseManualTime()
    ->Iterations(4)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

// The conversion of one 10 ms packet of stereo 16-bit frames (480 at 48 kHz, the rig's and most
// desktops' mix; 441 at 44.1 kHz, resampled to 480) as the loopback thread does it, against a
// plain copy of the packet.
void BM_LoopbackPacketConversion(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint8_t> packet(rate / 100 * 4);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 7);
  ChunkConverter converter;
  for (auto _ : state) {
    auto chunk = converter.from_frames(packet, 2, 16, SampleType::kInteger, rate, 48000);
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_LoopbackPacketConversion)->Arg(48000)->Arg(44100);

// The same packets through the three steps one after another (downmix_to_mono,
// resample_nearest, to_pcm16), each with a buffer of its own.
void BM_LoopbackPacketConversionInSteps(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint8_t> packet(rate / 100 * 4);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 7);
  for (auto _ : state) {
    auto mono = downmix_to_mono(packet, 2, 16, SampleType::kInteger);
    auto chunk = to_pcm16(resample_nearest(mono, rate, 48000));
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_LoopbackPacketConversionInSteps)->Arg(48000)->Arg(44100);

// The microphone's 10 ms buffer in the rig's format (mono float at 48 kHz).
void BM_MicPacketConversion(benchmark::State& state) {
  std::vector<float> packet(480);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<float>(i % 97) / 50.0f - 0.97f;
  ChunkConverter converter;
  for (auto _ : state) {
    auto chunk = converter.from_f32(packet, 1, 48000, 48000);
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_MicPacketConversion);

void BM_PacketCopyBaseline(benchmark::State& state) {
  std::vector<std::uint8_t> packet(480 * 4, 1);
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(packet);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_PacketCopyBaseline);

}  // namespace

BENCHMARK_MAIN();
