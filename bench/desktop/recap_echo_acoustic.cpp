// The echo canceller on the acoustic path of a private PulseAudio daemon (speaker output fed
// back into the virtual microphone through a 40 ms loopback), with echo cancellation on and,
// as the baseline, off (noise suppression and the high-pass filter only), and on at each of the
// suppressor's levels (the product's is kEchoSuppression). Goals: ERLE at least 25 dB on
// far-end-only speech; the near end within 3 dB during double talk. Each case runs three
// times (the rig shares the machine); read the medians. NORVU_TEST_SOUND_SERVER=pipewire
// measures the same path through PipeWire's pulse server.
#include <benchmark/benchmark.h>

#include "integration/desktop/recap/pipeline/echo_acoustic.h"
#include "integration/desktop/recap/pipeline/echo_measure.h"

namespace {

void BM_EchoAcousticPath(benchmark::State& state) {
  std::string label;
  const bool aec = norvu::test::select_echo_case(state.range(0), state.range(1), label);
  state.SetLabel(norvu::test::PulseRig::default_server() + ", " + label);
  norvu::test::AcousticEcho f;
  for (auto _ : state) f = norvu::test::measure_acoustic_echo(aec);
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  state.counters["erle_db"] = f.erle_db;
  state.counters["double_talk_db"] = f.double_talk_db;
  state.counters["near_only_db"] = f.near_only_db;
}
BENCHMARK(BM_EchoAcousticPath)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (const auto& c : norvu::test::kEchoCases) b->Args(c);
    })
    ->ArgNames({"aec", "level"})
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
