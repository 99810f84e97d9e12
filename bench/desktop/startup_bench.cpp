// Whole-program start-up of the installed bundle under a private X display: program start to
// window "main" shown, program start to the backend's port answering, and the resident memory
// of norvu_phone itself once its window shows. The backend started alone (start to port
// answering) is the baseline measured in the same run.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/display_rig.h"
#include "support/port_lock.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kBackendPort = 18741;

struct Bundle {
  norvu::test::TempDir dir{"norvu-bench-bundle"};
  bool ok = false;
  Bundle() {
    norvu::test::ChildOptions o;
    o.argv = {"/usr/bin/env", "cmake", "--install", NORVU_BINARY_DIR, "--prefix", (dir / "b").string()};
    ok = norvu::test::run_program(o, 120s).status == 0;
  }
  fs::path exe() const { return dir / "b" / "norvu_phone"; }
};

Bundle& bundle() {
  static Bundle b;
  return b;
}

// Held for the whole run: tests and other runs on this machine that use the port wait for it.
norvu::test::FixedPortsLock& ports_lock() {
  static norvu::test::FixedPortsLock lock({kBackendPort}, 300s);
  return lock;
}

norvu::test::DisplayRig& rig() {
  static norvu::test::DisplayRig r;
  return r;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

void BM_BackendAloneToPort(benchmark::State& state) {
  for (auto _ : state) {
    if (!ports_lock().ok() || norvu::test::port_accepts(kBackendPort)) {
      state.SkipWithError("port 18741 is in use");
      return;
    }
    auto start = Clock::now();
    norvu::test::TempDir work{"norvu-bench-backend"};
    norvu::test::ChildOptions o;
    o.argv = {NORVU_BACKEND_EXE, "--host", "127.0.0.1", "--port", std::to_string(kBackendPort)};
    o.cwd = work.path().string();
    o.env["NORVU_PHONE_DATA_PATH"] = (work / "data").string();
    norvu::test::ChildProcess backend(o);
    bool up = norvu::test::wait_until([] { return norvu::test::port_accepts(kBackendPort); }, 10s);
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!up) {
      state.SkipWithError("the backend did not answer on its port");
      return;
    }
    state.SetIterationTime(elapsed);
    backend.kill_group();
    backend.wait(5s);
  }
}
BENCHMARK(BM_BackendAloneToPort)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// arg 0: to window shown; arg 1: to backend port answering.
void BM_ProgramStart(benchmark::State& state) {
  const bool to_port = state.range(0) == 1;
  if (!bundle().ok || !rig().ok()) {
    state.SkipWithError("no bundle or no display");
    return;
  }
  long rss = 0;
  for (auto _ : state) {
    if (!ports_lock().ok() || norvu::test::port_accepts(kBackendPort)) {
      state.SkipWithError("port 18741 is in use");
      return;
    }
    norvu::test::TempDir home{"norvu-bench-home"};
    norvu::test::ChildOptions o;
    o.argv = {bundle().exe().string()};
    o.env = rig().env();
    o.env["HOME"] = home.path().string();
    o.env["XDG_DATA_HOME"] = (home / "data").string();
    o.cwd = home.path().string();
    auto start = Clock::now();
    norvu::test::ChildProcess app(o);
    bool ready = to_port
                     ? norvu::test::wait_until([] { return norvu::test::port_accepts(kBackendPort); }, 30s)
                     : rig().wait_for_window(app.pid(), 30s).has_value();
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ready) {
      state.SkipWithError(to_port ? "the backend did not answer" : "no window appeared");
      return;
    }
    state.SetIterationTime(elapsed);
    if (!to_port) {
      std::this_thread::sleep_for(1s);  // let the page finish loading
      rss = rss_kib(app.pid());
    }
    app.kill_group();
    app.wait(5s);
    norvu::test::wait_until([] { return !norvu::test::port_accepts(kBackendPort); }, 5s);
  }
  if (!to_port) state.counters["norvu_phone_rss_MiB"] = static_cast<double>(rss) / 1024.0;
}
BENCHMARK(BM_ProgramStart)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
