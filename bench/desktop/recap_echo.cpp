// The echo canceller on a synthetic echo path: espeak-ng speech as the far end, played back
// into the microphone 40 ms later at half amplitude with a weaker 55 ms reflection; a second
// talker as the near end in the second half. Reports ERLE on far-end-only frames and the
// near-end level kept during double talk at each of the suppressor's levels, with noise
// suppression alone as the baseline. The product's level is kEchoSuppression.
#include <benchmark/benchmark.h>

#include "integration/desktop/recap/pipeline/echo_measure.h"
#include "recap/pipeline/echo_canceller.h"

namespace {

using norvu::recap::kApmFrameSamples;

struct Scene {
  std::vector<std::int16_t> far, near, mic;
};

const Scene& scene() {
  static const Scene s = [] {
    Scene sc;
    std::vector<std::int16_t> a, b;
    for (int i = 0; i < 3; ++i) {
      auto part = norvu::test::speak("Thank you for calling, how can I help you with your account today", "en");
      a.insert(a.end(), part.begin(), part.end());
      a.insert(a.end(), 24000, 0);
    }
    b = norvu::test::speak("I would like to change my billing address please", "en+f3");
    sc.far = a;
    sc.near.assign(a.size(), 0);
    const std::size_t at = a.size() / 2;
    for (std::size_t i = 0; i < b.size() && at + i < sc.near.size(); ++i) sc.near[at + i] = static_cast<std::int16_t>(b[i] / 2);
    sc.mic.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      double v = sc.near[i];
      if (i >= 1920) v += 0.5 * a[i - 1920];
      if (i >= 2640) v += 0.2 * a[i - 2640];
      sc.mic[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return sc;
  }();
  return s;
}

std::vector<std::int16_t> process(bool aec) {
  const auto& sc = scene();
  auto apm = norvu::recap::create_echo_canceller(aec);
  std::vector<std::int16_t> out = sc.mic;
  for (std::size_t off = 0; off + kApmFrameSamples <= out.size(); off += kApmFrameSamples) {
    apm.value()->process(std::span<const std::int16_t, kApmFrameSamples>(sc.far.data() + off, kApmFrameSamples),
                         std::span<std::int16_t, kApmFrameSamples>(out.data() + off, kApmFrameSamples));
  }
  return out;
}

void BM_EchoCancellerSyntheticPath(benchmark::State& state) {
  const auto& sc = scene();
  if (sc.far.empty()) {
    state.SkipWithError("espeak-ng or sox missing");
    return;
  }
  std::string label;
  const bool aec = norvu::test::select_echo_case(state.range(0), state.range(1), label);
  state.SetLabel(label);
  norvu::test::EchoFigures f;
  for (auto _ : state) {
    auto out = process(aec);
    f = norvu::test::echo_figures(sc.far, sc.near, sc.mic, out, 300);
  }
  state.counters["erle_db"] = f.erle_db;
  state.counters["double_talk_db"] = f.double_talk_db;
  state.counters["near_only_db"] = f.near_only_db;
  state.counters["near_only_frames"] = static_cast<double>(f.near_only_frames);
  state.counters["far_only_frames"] = static_cast<double>(f.far_only_frames);
  state.counters["double_talk_frames"] = static_cast<double>(f.double_talk_frames);
  state.counters["audio_s"] = static_cast<double>(sc.far.size()) / 48000.0;
}
BENCHMARK(BM_EchoCancellerSyntheticPath)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (const auto& c : norvu::test::kEchoCases) b->Args(c);
    })
    ->ArgNames({"aec", "level"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
