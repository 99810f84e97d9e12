// The supervision with the real backend launch: a backend started from a resource folder,
// killed with SIGKILL, found dead by the watchdog on its fourth check and started again; an
// exited backend's code in the start-up log. The watchdog's long pauses are skipped through
// its seam; the short pauses of the readiness wait are real.
#include <sys/stat.h>

#include <boost/json/value.hpp>

#include "backend/launch.h"
#include "support/recording_app.h"
#include "unit/desktop/backend/health_fixture.h"

namespace norvu::test {
namespace {

using Lines = std::vector<std::string>;

// A resource folder whose packaged backend is a script.
class BackendFolder {
 public:
  explicit BackendFolder(const std::string& script) {
    auto exe = resources() / "backend" / "main" / "main";
    write_file(exe, "#!/bin/sh\n" + script + "\n");
    ::chmod(exe.c_str(), 0755);
  }
  // The backend service itself as the packaged executable.
  static std::unique_ptr<BackendFolder> with_service() {
    auto folder = std::make_unique<BackendFolder>("");
    auto exe = folder->resources() / "backend" / "main" / "main";
    std::filesystem::remove(exe);
    std::filesystem::create_symlink(NORVU_BACKEND_EXE, exe);
    return folder;
  }
  std::filesystem::path resources() const { return dir_.path() / "resources"; }
  std::filesystem::path app_data() const { return dir_.path() / "appdata"; }
  std::string logs() const {
    return read_file(app_data() / "backend-startup.prev.log") +
           read_file(app_data() / "backend-startup.log");
  }

 private:
  TempDir dir_;
};

const char* kListeningBackend =
    "exec /usr/bin/python3 -c \"import os,socket,time\n"
    "s=socket.socket()\n"
    "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "s.bind(('127.0.0.1',int(os.environ['BACKEND_PORT'])))\n"
    "s.listen()\n"
    "print('listening',flush=True)\n"
    "time.sleep(120)\"";

class Supervised : public SupervisionTest {
 protected:
  void start(const BackendFolder& folder, std::uint16_t port) {
    auto& state = backend::supervision_state();
    state.backend_port.set(port);
    state.resource_dir.set(folder.resources());
    state.app_data_dir.set(folder.app_data());
    auto child = backend::start_backend(port, folder.resources(), folder.app_data());
    if (!child) return;
    state.backend_pid.set(child->pid);
    const auto pid = static_cast<pid_t>(child->pid);
    wait_until([&] { return port_accepts(port) || ::kill(pid, 0) != 0 || zombie(pid); },
               std::chrono::seconds(20));
  }
  static bool zombie(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  }
  void TearDown() override {
    backend::kill_backend("app-exit", rec.sup);
    SupervisionTest::TearDown();
  }

  // Kills the started backend with SIGKILL and lets the watchdog find and restart it.
  void kill_and_watch(const BackendFolder& folder, const std::string& output) {
  const auto port = free_port();
  start(folder, port);
  ASSERT_TRUE(port_accepts(port)) << folder.logs();
  auto first = backend::supervision_state().backend_pid.get();
  ASSERT_TRUE(first);
  ::kill(static_cast<pid_t>(*first), SIGKILL);
  ASSERT_TRUE(pid_gone(static_cast<pid_t>(*first)));

  auto app = std::make_shared<RecordingApp>();
  rec.sup.start = backend::start_backend;
  rec.sup.sleep = [&](milliseconds d) {
    {
      std::lock_guard lock(rec.mutex);
      rec.sleeps.push_back(static_cast<long>(d.count()));
    }
    std::this_thread::sleep_for(d <= backend::kWaitPause ? d : milliseconds(5));
    // Ends the run after the restart, and bounds it in any case.
    if (app->count() > 0 || rec.sleeps.size() > 200) backend::supervision_state().exiting.set(true);
  };
  backend::backend_watchdog(port, app, rec.sup);

  EXPECT_EQ(app->described(), (Lines{"backend-restarted:null"}));
  auto second = backend::supervision_state().backend_pid.get();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(port_accepts(port));

  const std::string exited = "Watchdog: backend PID " + std::to_string(*first) +
                             " exited with code 137";
  Lines expected{"[NorvuPhone] " + exited,
                 "[NorvuPhone] Watchdog: health check failed (1/4), rechecking...",
                 "[NorvuPhone] " + exited,
                 "[NorvuPhone] Watchdog: health check failed (2/4), rechecking...",
                 "[NorvuPhone] " + exited,
                 "[NorvuPhone] Watchdog: health check failed (3/4), rechecking...",
                 "[NorvuPhone] " + exited,
                 "[NorvuPhone] Watchdog: backend is dead (failed 4 checks), restarting...",
                 "[NorvuPhone] Watchdog: restarting backend on port " + std::to_string(port),
                 "[NorvuPhone] Killing backend (PID: " + std::to_string(*first) +
                     ") reason=watchdog-restart",
                 "[NorvuPhone] Watchdog: backend respawned (PID: " + std::to_string(*second) + ")"};
  std::lock_guard lock(rec.mutex);
  ASSERT_GE(rec.lines.size(), expected.size() + 2);
  EXPECT_EQ(Lines(rec.lines.begin(), rec.lines.begin() + static_cast<long>(expected.size())),
            expected);
  // The readiness wait, then success; the exit comes during the next pause, silently.
  EXPECT_EQ(rec.lines[rec.lines.size() - 2].rfind(
                "[NorvuPhone] Backend ready on port " + std::to_string(port) + " (attempt ", 0),
            0u);
  EXPECT_EQ(rec.lines.back(), "[NorvuPhone] Watchdog: backend restarted successfully");

  // The watchdog's own lines in the start-up log, without time stamp; the restart moved the
  // first run's log aside.
  const std::string logs = folder.logs();
  EXPECT_NE(logs.find("\n[Watchdog] Backend PID " + std::to_string(*first) +
                      " exited with code 137\n"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("\n[Watchdog] Killing backend PID " + std::to_string(*first) +
                      " reason=watchdog-restart\n"),
            std::string::npos)
      << logs;
  EXPECT_NE(read_file(folder.app_data() / "backend-startup.log").find(output),
            std::string::npos);
}
};

TEST_F(Supervised, AKilledBackendIsRestartedOnTheFourthFailedCheck) {
  kill_and_watch(BackendFolder(kListeningBackend), "[Backend stdout] listening");
}

TEST_F(Supervised, AKilledBackendServiceIsRestarted) {
  kill_and_watch(*BackendFolder::with_service(), "[Backend stderr] ");
}

TEST_F(Supervised, AnExitedBackendsCodeIsLoggedInBothPlaces) {
  BackendFolder folder("echo giving up >&2; exit 1");
  const auto port = free_port();
  auto& state = backend::supervision_state();
  state.app_data_dir.set(folder.app_data());
  auto child = backend::start_backend(port, folder.resources(), folder.app_data());
  ASSERT_TRUE(child);
  state.backend_pid.set(child->pid);
  ASSERT_TRUE(wait_until([&] { return ::kill(static_cast<pid_t>(child->pid), 0) != 0 ||
                                      pid_gone(static_cast<pid_t>(child->pid)); },
                         std::chrono::seconds(10)));
  EXPECT_FALSE(backend::backend_alive(port, rec.sup));
  const std::string ids = std::to_string(child->pid) + " exited with code 1";
  EXPECT_EQ(rec.lines, (Lines{"[NorvuPhone] Watchdog: backend PID " + ids}));
  EXPECT_TRUE(wait_until(
      [&] {
        auto log = read_file(folder.app_data() / "backend-startup.log");
        return log.find("\n[Watchdog] Backend PID " + ids + "\n") != std::string::npos &&
               log.find("giving up") != std::string::npos;
      },
      std::chrono::seconds(5)))
      << read_file(folder.app_data() / "backend-startup.log");
}

}  // namespace
}  // namespace norvu::test
