// The echo canceller on the acoustic path of a private PulseAudio daemon (speaker output fed
// back into the virtual microphone through a 40 ms loopback), with echo cancellation on and,
// as the baseline, off (noise suppression and the high-pass filter only). Goals: ERLE at least
// 20 dB on far-end-only speech; the near end within 6 dB during double talk.
#include <benchmark/benchmark.h>

#include "integration/desktop/recap/pipeline/echo_acoustic.h"

namespace {

void BM_EchoAcousticPath(benchmark::State& state) {
  norvu::test::AcousticEcho f;
  for (auto _ : state) f = norvu::test::measure_acoustic_echo(state.range(0) != 0);
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  state.counters["erle_db"] = f.erle_db;
  state.counters["double_talk_db"] = f.double_talk_db;
}
BENCHMARK(BM_EchoAcousticPath)->Arg(0)->Arg(1)->ArgNames({"aec"})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
