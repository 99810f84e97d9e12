// The liveness check, the kill, the restart and the watchdog's sequences, run through the
// supervision seams with children of this process.
#include <boost/json/value.hpp>

#include "platform/loopback.h"
#include "support/recording_app.h"
#include "unit/desktop/backend/health_fixture.h"

namespace norvu::test {
namespace {

using Lines = std::vector<std::string>;

std::vector<std::string> sleeper() { return {"/bin/sleep", "60"}; }

std::vector<std::string> exits_with(int code) {
  return {"/bin/sh", "-c", "exit " + std::to_string(code)};
}

bool reaped_or_exited(pid_t pid) {
  return wait_until([&] { return ::kill(pid, 0) != 0 || pid_gone(pid); }, std::chrono::seconds(10));
}

using BackendAlive = SupervisionTest;

TEST_F(BackendAlive, NoTrackedProcessIsDead) {
  EXPECT_FALSE(backend::backend_alive(free_port(), rec.sup));
  EXPECT_TRUE(rec.lines.empty());
}

TEST_F(BackendAlive, ARunningProcessIsAliveEvenWithoutItsPort) {
  SpawnedChild child(sleeper());
  backend::supervision_state().backend_pid.set(static_cast<std::uint32_t>(child.pid()));
  EXPECT_TRUE(backend::backend_alive(free_port(), rec.sup));
  EXPECT_TRUE(rec.lines.empty());
}

TEST_F(BackendAlive, AnExitedProcessIsLoggedInBothPlaces) {
  TempDir dir;
  backend::supervision_state().app_data_dir.set(dir.path());
  struct Case {
    int code;
  } cases[] = {{1}, {0}, {3}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.code);
    SpawnedChild child(exits_with(c.code));
    ASSERT_TRUE(pid_gone(child.pid()));
    backend::supervision_state().backend_pid.set(static_cast<std::uint32_t>(child.pid()));
    RecordingSupervision r;
    const std::string ids = std::to_string(child.pid()) + " exited with code " +
                            std::to_string(c.code);
    EXPECT_FALSE(backend::backend_alive(free_port(), r.sup));
    // Asked again, the same answer: the exit code is kept once the child is reaped.
    EXPECT_FALSE(backend::backend_alive(free_port(), r.sup));
    EXPECT_EQ(r.lines, (Lines(2, "[NorvuPhone] Watchdog: backend PID " + ids)));
    auto log = read_file(dir / "backend-startup.log");
    EXPECT_NE(log.find("[Watchdog] Backend PID " + ids + "\n[Watchdog] Backend PID " + ids +
                       "\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(BackendAlive, AKilledProcessReportsItsSignal) {
  SpawnedChild child(sleeper());
  ::kill(child.pid(), SIGKILL);
  ASSERT_TRUE(pid_gone(child.pid()));
  backend::supervision_state().backend_pid.set(static_cast<std::uint32_t>(child.pid()));
  EXPECT_FALSE(backend::backend_alive(free_port(), rec.sup));
  EXPECT_EQ(rec.lines, (Lines{"[NorvuPhone] Watchdog: backend PID " +
                              std::to_string(child.pid()) + " exited with code 137"}));
}

TEST_F(BackendAlive, AProcessThatCannotBeQueriedIsJudgedByItsPort) {
  // Process 1 is not a child of this process.
  backend::supervision_state().backend_pid.set(1);
  auto port = free_port();
  EXPECT_FALSE(backend::backend_alive(port, rec.sup));
  Listener listener(port);
  EXPECT_TRUE(backend::backend_alive(port, rec.sup));
  EXPECT_TRUE(rec.lines.empty());
}

using KillBackend = SupervisionTest;

TEST_F(KillBackend, NothingTrackedDoesNothing) {
  TempDir dir;
  backend::supervision_state().app_data_dir.set(dir.path());
  backend::kill_backend("app-exit", rec.sup);
  EXPECT_TRUE(rec.lines.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "backend-startup.log"));
}

TEST_F(KillBackend, EndsTheWholeGroupAndSaysWhy) {
  TempDir dir;
  backend::supervision_state().app_data_dir.set(dir.path());
  // The backend and a process it started, in the backend's group.
  SpawnedChild child({"/bin/sh", "-c", "sleep 60 & echo $! > " + (dir / "grandchild").string() +
                                           "; wait"});
  ASSERT_TRUE(wait_until([&] { return !read_file(dir / "grandchild").empty(); },
                         std::chrono::seconds(5)));
  const pid_t grandchild = std::stoi(read_file(dir / "grandchild"));
  auto& state = backend::supervision_state();
  state.backend_pid.set(static_cast<std::uint32_t>(child.pid()));
  state.backend_job.set(backend::BackendJob{child.pid()});
  backend::kill_backend("app-exit", rec.sup);
  const std::string id = std::to_string(child.pid());
  EXPECT_EQ(rec.lines, (Lines{"[NorvuPhone] Killing backend (PID: " + id + ") reason=app-exit"}));
  EXPECT_EQ(read_file(dir / "backend-startup.log"),
            "[Watchdog] Killing backend PID " + id + " reason=app-exit\n");
  EXPECT_FALSE(state.backend_pid.get());
  EXPECT_FALSE(state.backend_job.get());
  EXPECT_TRUE(reaped_or_exited(child.pid()));
  EXPECT_TRUE(pid_gone(grandchild));
  // The second caller finds the slot empty.
  RecordingSupervision again;
  backend::kill_backend("watchdog-restart", again.sup);
  EXPECT_TRUE(again.lines.empty());
}

TEST_F(KillBackend, WithoutAJobTheTrackedProcessGroupStillEnds) {
  SpawnedChild child(sleeper());
  backend::supervision_state().backend_pid.set(static_cast<std::uint32_t>(child.pid()));
  backend::kill_backend("watchdog-restart", rec.sup);
  EXPECT_TRUE(reaped_or_exited(child.pid()));
  // No application data directory: the log line is skipped.
  EXPECT_EQ(rec.lines.size(), 1u);
}

using RestartBackend = SupervisionTest;

TEST_F(RestartBackend, KillsFreesStartsAndWaits) {
  auto port = free_port();
  TempDir dir;
  auto& state = backend::supervision_state();
  state.app_data_dir.set(dir.path());
  state.resource_dir.set(dir.path() / "resources");
  SpawnedChild old(sleeper());
  state.backend_pid.set(static_cast<std::uint32_t>(old.pid()));
  std::unique_ptr<SpawnedChild> fresh;
  std::optional<std::filesystem::path> seen_resources, seen_data;
  rec.sup.start = [&](std::uint16_t p, std::optional<std::filesystem::path> resources,
                      std::optional<std::filesystem::path> data) {
    seen_resources = resources;
    seen_data = data;
    fresh = spawn_listener(p);
    return std::optional<backend::StartedChild>(
        backend::StartedChild{static_cast<std::uint32_t>(fresh->pid())});
  };
  EXPECT_TRUE(backend::restart_backend(port, rec.sup));
  ASSERT_TRUE(fresh);
  const std::string p = std::to_string(port);
  EXPECT_EQ(rec.lines,
            (Lines{"[NorvuPhone] Watchdog: restarting backend on port " + p,
                   "[NorvuPhone] Killing backend (PID: " + std::to_string(old.pid()) +
                       ") reason=watchdog-restart",
                   "[NorvuPhone] Watchdog: backend respawned (PID: " +
                       std::to_string(fresh->pid()) + ")",
                   "[NorvuPhone] Backend ready on port " + p + " (attempt 1)"}));
  EXPECT_EQ(state.backend_pid.get(), static_cast<std::uint32_t>(fresh->pid()));
  EXPECT_EQ(seen_resources, dir.path() / "resources");
  EXPECT_EQ(seen_data, dir.path());
  EXPECT_TRUE(reaped_or_exited(old.pid()));
}

TEST_F(RestartBackend, AFailedStartLeavesNothingTracked) {
  SpawnedChild old(sleeper());
  backend::supervision_state().backend_pid.set(static_cast<std::uint32_t>(old.pid()));
  EXPECT_FALSE(backend::restart_backend(free_port(), rec.sup));
  EXPECT_EQ(rec.lines.back(), "[NorvuPhone] Watchdog: failed to respawn backend");
  EXPECT_FALSE(backend::supervision_state().backend_pid.get());
}

// The watchdog with scripted checks and restarts. The script ends the run by setting the
// exiting flag once its checks are used up.
class Watchdog : public SupervisionTest {
 protected:

  void run(std::vector<bool> checks, std::vector<bool> restarts) {
    backend::supervision_state().backend_pid.set(4242);
    rec.sup.alive = [this, checks](std::uint16_t) {
      bool result = checks.at(checks_done++);
      if (checks_done == checks.size()) backend::supervision_state().exiting.set(true);
      return result;
    };
    rec.sup.restart = [this, restarts](std::uint16_t) { return restarts.at(restarts_done++); };
    backend::backend_watchdog(18741, app, rec.sup);
  }

  // Its emissions fail: an error of the emit is ignored.
  std::shared_ptr<RecordingApp> app = [] {
    auto app = std::make_shared<RecordingApp>();
    app->set_failing(true);
    return app;
  }();
  std::size_t checks_done = 0;
  std::size_t restarts_done = 0;
};

TEST_F(Watchdog, FourFailedChecksInARowRestart) {
  run({false, false, true, false, false, false, false, true}, {true});
  EXPECT_EQ(rec.lines,
            (Lines{"[NorvuPhone] Watchdog: health check failed (1/4), rechecking...",
                   "[NorvuPhone] Watchdog: health check failed (2/4), rechecking...",
                   "[NorvuPhone] Watchdog: health check failed (1/4), rechecking...",
                   "[NorvuPhone] Watchdog: health check failed (2/4), rechecking...",
                   "[NorvuPhone] Watchdog: health check failed (3/4), rechecking...",
                   "[NorvuPhone] Watchdog: backend is dead (failed 4 checks), restarting...",
                   "[NorvuPhone] Watchdog: backend restarted successfully",
                   "[NorvuPhone] Watchdog: shutting down"}));
  EXPECT_EQ(app->described(), (Lines{"backend-restarted:null"}));
  std::vector<long> sleeps{30000};
  for (int i = 0; i < 8; ++i) sleeps.push_back(15000);
  EXPECT_EQ(rec.sleeps, sleeps);
}

TEST_F(Watchdog, ThreeFailedRestartsSlowTheChecksUntilOneSucceeds) {
  std::vector<bool> checks;
  for (int i = 0; i < 16; ++i) checks.push_back(false);
  checks.push_back(true);
  checks.push_back(false);
  run(checks, {false, false, false, false});
  Lines failures;
  for (const auto& line : rec.lines)
    if (line.find("restart failed") != std::string::npos) failures.push_back(line);
  EXPECT_EQ(failures, (Lines{"[NorvuPhone] Watchdog: restart failed (1 consecutive)",
                             "[NorvuPhone] Watchdog: restart failed (2 consecutive)",
                             "[NorvuPhone] Watchdog: restart failed (3 consecutive)",
                             "[NorvuPhone] Watchdog: restart failed (4 consecutive)"}));
  EXPECT_TRUE(app->events().empty());
  // Pauses: 30 s, then 15 s until the third failed restart (after check 12), 60 s from there
  // until the successful check 17, then 15 s again.
  std::vector<long> sleeps{30000};
  for (int i = 1; i <= 18; ++i) sleeps.push_back(i <= 12 ? 15000 : (i <= 17 ? 60000 : 15000));
  EXPECT_EQ(rec.sleeps, sleeps);
}

TEST_F(Watchdog, NoTrackedProcessMeansNoChecks) {
  int sleeps = 0;
  rec.on_sleep = [&](std::size_t) {
    if (++sleeps == 5) backend::supervision_state().exiting.set(true);
  };
  rec.sup.alive = [](std::uint16_t) -> bool { ADD_FAILURE() << "checked"; return false; };
  backend::backend_watchdog(18741, app, rec.sup);
  // Exit noticed right after the pause: no message.
  EXPECT_TRUE(rec.lines.empty());
  EXPECT_EQ(rec.sleeps.size(), 5u);
}

TEST_F(Watchdog, ExitBeforeTheLoopSaysSo) {
  backend::supervision_state().exiting.set(true);
  backend::backend_watchdog(18741, app, rec.sup);
  EXPECT_EQ(rec.lines, (Lines{"[NorvuPhone] Watchdog: shutting down"}));
  EXPECT_EQ(rec.sleeps, (std::vector<long>{30000}));
}

}  // namespace
}  // namespace norvu::test
