// The mixer: CPU per second of call (echo cancellation and noise suppression at 48 kHz, WAV
// writing, both stream channels), against the raw mixer without a processor as baseline; and
// the latency from a chunk entering the mixer to its frame reaching a local stream server.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

#include "integration/desktop/recap/pipeline/recap_server.h"
#include "recap/pipeline/mixer.h"
#include "recap/pipeline/stream.h"
#include "support/test_env.h"

namespace {

using namespace norvu::recap;
using namespace std::chrono_literals;

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::vector<AudioChunk> noise_chunks(std::size_t count, std::uint32_t seed, int amplitude) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  std::vector<AudioChunk> out(count, AudioChunk(480));
  for (auto& c : out)
    for (auto& s : c) s = static_cast<std::int16_t>(d(rng));
  return out;
}

// Mixer CPU per second of call: 100 cycles of 10 ms with one chunk per channel each.
void BM_MixerCpuPerCallSecond(benchmark::State& state) {
  const bool with_processor = state.range(0) != 0;
  norvu::test::TempDir dir("norvu-bench-mixer");
  auto [mic_tx, mic_rx] = make_channel<AudioChunk>();
  auto [sys_tx, sys_rx] = make_channel<AudioChunk>();
  auto [ms_tx, ms_rx] = make_channel<AudioChunk>();
  auto [ss_tx, ss_rx] = make_channel<AudioChunk>();
  auto writer = WavWriter::create(dir / "bench.wav");
  MixerContext ctx{std::move(mic_rx), std::move(sys_rx), std::move(ms_tx), std::move(ss_tx), nullptr,
                   std::move(writer).value(), true};
  auto now = std::chrono::steady_clock::now();
  MixerSeams seams;
  seams.now = [&] { return now; };
  seams.wait_mic = [](Receiver<AudioChunk>& rx, AudioChunk& out, std::chrono::nanoseconds) { return rx.try_recv(out); };
  seams.log = [](const std::string&) {};
  if (!with_processor) seams.make_processor = [](bool) -> norvu::Result<EchoProcessorPtr> { return norvu::error("off"); };
  CaptureMixer mixer(std::move(ctx), std::move(seams));
  const auto mic = noise_chunks(100, 1, 3000);
  const auto sys = noise_chunks(100, 2, 8000);
  double cpu = 0;
  std::int64_t seconds = 0;
  for (auto _ : state) {
    const double c0 = cpu_seconds();
    for (int i = 0; i < 100; ++i) {
      mic_tx.send(mic[i]);
      sys_tx.send(sys[i]);
      (void)mixer.cycle();
      now += 10ms;
    }
    cpu += cpu_seconds() - c0;
    ++seconds;
    AudioChunk c;
    while (ms_rx.try_recv(c) == RecvStatus::kValue) {}
    while (ss_rx.try_recv(c) == RecvStatus::kValue) {}
  }
  state.counters["cpu_pct_of_core"] = 100.0 * cpu / double(seconds);
}
BENCHMARK(BM_MixerCpuPerCallSecond)->Arg(0)->Arg(1)->ArgNames({"apm"})->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Latency from a system chunk entering the mixer to its frame arriving at the stream server.
// The far frames reach the system stream unchanged, so each carries its sequence number.
void BM_ChunkToStreamServerLatency(benchmark::State& state) {
  norvu::test::TempDir dir("norvu-bench-latency");
  norvu::test::RecapServer server;
  constexpr int kChunks = 1000;  // 10 s of call
  std::vector<std::chrono::steady_clock::time_point> sent(kChunks), received(kChunks);
  std::atomic<int> got{0};
  server.on_binary([&](const std::string& target, const std::string& data) {
    if (data.size() < 4 || target.rfind("/ws/recap/system", 0) != 0) return;
    const auto lo = std::uint16_t(std::uint8_t(data[0]) | std::uint8_t(data[1]) << 8);
    const auto hi = std::uint16_t(std::uint8_t(data[2]) | std::uint8_t(data[3]) << 8);
    const int seq = int(lo) | int(hi) << 15;
    if (seq >= 0 && seq < kChunks) {
      received[seq] = std::chrono::steady_clock::now();
      got.fetch_add(1);
    }
  });
  std::vector<double> lat_ms;
  for (auto _ : state) {
    got = 0;
    auto [mic_tx, mic_rx] = make_channel<AudioChunk>();
    auto [sys_tx, sys_rx] = make_channel<AudioChunk>();
    auto [ms_tx, ms_rx] = make_channel<AudioChunk>();
    auto [ss_tx, ss_rx] = make_channel<AudioChunk>();
    const std::string token(64, '0');
    std::thread mic_stream([&, rx = std::move(ms_rx)]() mutable {
      stream_channel_loop("mic", stream_address(server.port(), "mic", "bench", std::nullopt, std::nullopt, token),
                          std::move(rx), nullptr, [](const std::string&) {});
    });
    std::thread sys_stream([&, rx = std::move(ss_rx)]() mutable {
      stream_channel_loop("system", stream_address(server.port(), "system", "bench", std::nullopt, std::nullopt, token),
                          std::move(rx), nullptr, [](const std::string&) {});
    });
    while (server.accepted() < 2) std::this_thread::sleep_for(1ms);
    MixerContext ctx{std::move(mic_rx), std::move(sys_rx), std::move(ms_tx), std::move(ss_tx), nullptr,
                     std::move(WavWriter::create(dir / "lat.wav")).value(), true};
    MixerSeams seams;
    seams.log = [](const std::string&) {};
    std::thread mixer([ctx = std::move(ctx), seams = std::move(seams)]() mutable {
      (void)run_capture_mixer(std::move(ctx), std::move(seams));
    });
    auto mic = noise_chunks(kChunks, 3, 3000);
    auto sys = noise_chunks(kChunks, 4, 8000);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kChunks; ++i) {
      sys[i][0] = static_cast<std::int16_t>(i & 0x7FFF);
      sys[i][1] = static_cast<std::int16_t>(i >> 15);
      std::this_thread::sleep_until(next);
      sent[i] = std::chrono::steady_clock::now();
      mic_tx.send(std::move(mic[i]));
      sys_tx.send(std::move(sys[i]));
      next += 10ms;
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (got < kChunks && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    mic_tx.reset();
    sys_tx.reset();
    mixer.join();
    mic_stream.join();
    sys_stream.join();
    if (std::getenv("NORVU_BENCH_DEBUG"))
      for (int i = 0; i < kChunks; ++i) {
        const double ms = std::chrono::duration<double, std::milli>(received[i] - sent[i]).count();
        if (ms > 50 || ms < 0) std::fprintf(stderr, "chunk %d: %.1f ms\n", i, ms);
      }
    for (int i = 0; i < kChunks; ++i)
      if (received[i] > sent[i]) lat_ms.push_back(std::chrono::duration<double, std::milli>(received[i] - sent[i]).count());
  }
  std::sort(lat_ms.begin(), lat_ms.end());
  if (lat_ms.empty()) {
    state.SkipWithError("no frame arrived");
    return;
  }
  auto pct = [&](double p) { return lat_ms[std::min(lat_ms.size() - 1, std::size_t(p * double(lat_ms.size())))]; };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = lat_ms.back();
  state.counters["frames"] = static_cast<double>(lat_ms.size());
}
BENCHMARK(BM_ChunkToStreamServerLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
