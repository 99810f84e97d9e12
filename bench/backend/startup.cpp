// Process start of the backend service `main` to its first accepted connection, over
// repeated runs (fresh data folder each time). Reported as the median and the spread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_StartToFirstAccept(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    norvu::test::TempDir tmp("norvu-bench-start");
    auto port = norvu::test::free_port();
    norvu::test::ChildOptions o;
    o.argv = {NORVU_BACKEND_EXE, "--port", std::to_string(port)};
    o.env = {{"NORVU_PHONE_DATA_PATH", (tmp / "data").string()},
             {"NORVU_PHONE_BACKEND_TOKEN", "bench-token"},
             {"NORVU_PHONE_ENV_FILE", std::nullopt}};
    auto t0 = Clock::now();
    norvu::test::ChildProcess child(o);
    bool up = false;
    while (Clock::now() - t0 < std::chrono::seconds(10)) {
      if (norvu::test::port_accepts(port)) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    auto t1 = Clock::now();
    if (!up) {
      state.SkipWithError("backend did not start");
      break;
    }
    double elapsed = std::chrono::duration<double, std::milli>(t1 - t0).count();
    ms.push_back(elapsed);
    state.SetIterationTime(elapsed / 1000.0);
    state.PauseTiming();
    child.kill_group(9);
    child.wait(std::chrono::seconds(5));
    state.ResumeTiming();
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["min_ms"] = ms.front();
  state.counters["max_ms"] = ms.back();
  state.counters["goal_ms"] = 50;
}
BENCHMARK(BM_StartToFirstAccept)->Iterations(25)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
