// Freeing the backend port and waiting for it, with the pauses and lines recorded.
#include "unit/desktop/backend/health_fixture.h"
#include "platform/loopback.h"
#include "platform/port_owner.h"

namespace norvu::test {
namespace {

using Lines = std::vector<std::string>;

TEST(PortTable, FindsListenersOfThePortOnly) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:4935 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 1111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:4935 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        "
      "0 2222 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 00000000:4936 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 3333 1 0000000000000000 100 0 0 10 0\n"
      "   3: 00000000000000000000000000000000:4935 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0        0 4444 1 0000000000000000 100 0 0 "
      "10 0\n";
  EXPECT_EQ(platform::listening_inodes_in_table(table, 0x4935),
            (std::vector<unsigned long>{1111, 4444}));
  EXPECT_TRUE(platform::listening_inodes_in_table(table, 0x4937).empty());
  EXPECT_TRUE(platform::listening_inodes_in_table("", 0x4935).empty());
}

TEST(PortTable, FindsThisProcessAsTheOwnerOfItsListener) {
  auto port = free_port();
  Listener listener(port);
  ASSERT_TRUE(listener.ok());
  EXPECT_EQ(platform::listening_pids(port), (std::vector<pid_t>{::getpid()}));
  // This process is never killed by the lookup.
  EXPECT_TRUE(platform::kill_port_listeners(port).empty());
}

using ReclaimPort = SupervisionTest;

TEST_F(ReclaimPort, FreePortIsLeftAloneSilently) {
  backend::reclaim_port(free_port(), rec.sup);
  EXPECT_TRUE(rec.lines.empty());
  EXPECT_TRUE(rec.sleeps.empty());
  EXPECT_TRUE(rec.commands.empty());
}

TEST_F(ReclaimPort, BusyPortOfATrackedBackendIsSkipped) {
  auto port = free_port();
  Listener listener(port);
  backend::supervision_state().backend_pid.set(4242);
  backend::reclaim_port(port, rec.sup);
  EXPECT_EQ(rec.lines, (Lines{"[NorvuPhone] reclaim_port(" + std::to_string(port) +
                              ") skipped — backend is already tracked by this instance"}));
  EXPECT_TRUE(rec.sleeps.empty());
  EXPECT_TRUE(rec.commands.empty());
}

TEST_F(ReclaimPort, StaleListenerIsKilledOnTheFirstPass) {
  auto port = free_port();
  auto stale = spawn_listener(port);
  ASSERT_TRUE(port_accepts(port));
  rec.real_sleeps = true;  // the killed process needs the pause to let go of its socket
  backend::reclaim_port(port, rec.sup);
  EXPECT_EQ(rec.lines, (Lines{"[NorvuPhone] Port " + std::to_string(port) +
                              " is occupied — reclaiming from stale process"}));
  EXPECT_EQ(rec.sleeps, (std::vector<long>{400}));
  EXPECT_TRUE(rec.commands.empty());
  EXPECT_TRUE(platform::loopback_port_bindable(port));
  EXPECT_TRUE(pid_gone(stale->pid()));
}

TEST_F(ReclaimPort, SurvivorGetsThreePassesAndTheLastResortThenIsLeftAlone) {
  // This process holds the port; the lookup never kills its own process.
  auto port = free_port();
  Listener listener(port);
  const std::string occupied =
      "[NorvuPhone] Port " + std::to_string(port) + " is occupied — reclaiming from stale process";
  struct Case {
    const char* name;
    std::vector<std::string> last_resort;
    Lines lines;
  } cases[] = {
      {"fails with a message",
       {"/bin/sh", "-c", "printf 'no process found\\nsecond line' >&2; exit 1"},
       {occupied, "[NorvuPhone] reclaim_port stderr: no process found\nsecond line"}},
      {"fails silently", {"/bin/sh", "-c", "exit 1"}, {occupied}},
      {"succeeds with a message", {"/bin/sh", "-c", "echo noted >&2; exit 0"}, {occupied}},
      {"invalid output", {"/bin/sh", "-c", "printf 'bad \\377 byte' >&2; exit 2"},
       {occupied, "[NorvuPhone] reclaim_port stderr: bad \xEF\xBF\xBD byte"}},
      {"cannot start", {"/nonexistent/fuser"},
       {occupied, "[NorvuPhone] reclaim_port failed: No such file or directory"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSupervision r;
    r.set_last_resort(c.last_resort);
    backend::reclaim_port(port, r.sup);
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(r.sleeps, (std::vector<long>{400, 400, 400, 500}));
    EXPECT_EQ(r.commands.size(), 1u);
  }
  EXPECT_FALSE(platform::loopback_port_bindable(port));
}

TEST_F(ReclaimPort, TheProgramsLastResortFreesAPortByItself) {
  auto port = free_port();
  auto stale = spawn_listener(port);
  ASSERT_TRUE(port_accepts(port));
  SpawnedChild last_resort(backend::Supervision::standard().last_resort_command(port));
  ASSERT_GT(last_resort.pid(), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(last_resort.pid(), &status, 0), last_resort.pid());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(pid_gone(stale->pid()));
  EXPECT_TRUE(wait_until([&] { return platform::loopback_port_bindable(port); },
                         std::chrono::seconds(5)));
}

using WaitForBackend = SupervisionTest;

TEST_F(WaitForBackend, APortThatNeverOpens) {
  auto port = free_port();
  EXPECT_FALSE(backend::wait_for_backend(port, rec.sup));
  Lines expected;
  for (int n : {1, 11, 21, 31, 41, 51})
    expected.push_back("[NorvuPhone] Waiting for backend... (attempt " + std::to_string(n) + ")");
  expected.push_back("[NorvuPhone] Backend failed to start after 30s");
  EXPECT_EQ(rec.lines, expected);
  EXPECT_EQ(rec.sleeps, std::vector<long>(60, 500));
}

TEST_F(WaitForBackend, APortThatAnswers) {
  struct Case {
    int opens_after_sleeps;
    Lines lines;
  } cases[] = {
      {0, {"[NorvuPhone] Backend ready on port {} (attempt 1)"}},
      {3, {"[NorvuPhone] Waiting for backend... (attempt 1)",
           "[NorvuPhone] Backend ready on port {} (attempt 4)"}},
      {12, {"[NorvuPhone] Waiting for backend... (attempt 1)",
            "[NorvuPhone] Waiting for backend... (attempt 11)",
            "[NorvuPhone] Backend ready on port {} (attempt 13)"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.opens_after_sleeps);
    auto port = free_port();
    std::unique_ptr<Listener> listener;
    if (c.opens_after_sleeps == 0) listener = std::make_unique<Listener>(port);
    backend::supervision_state().backend_pid.set(static_cast<std::uint32_t>(::getpid()));  // the listener's
    RecordingSupervision r;
    r.on_sleep = [&](std::size_t index) {
      if (static_cast<int>(index) + 1 == c.opens_after_sleeps)
        listener = std::make_unique<Listener>(port);
    };
    EXPECT_TRUE(backend::wait_for_backend(port, r.sup));
    for (auto& line : c.lines)
      if (auto at = line.find("{}"); at != std::string::npos)
        line.replace(at, 2, std::to_string(port));
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(r.sleeps.size(), static_cast<std::size_t>(c.opens_after_sleeps));
  }
}

// A port that answers counts only when the started backend listens on it: another process's
// listener would receive the page's token.
TEST_F(WaitForBackend, APortHeldByAnotherProcessIsNotTheBackend) {
  auto port = free_port();
  auto squatter = spawn_listener(port);
  ASSERT_TRUE(port_accepts(port));
  SpawnedChild backend(std::vector<std::string>{"/bin/sleep", "60"});
  backend::supervision_state().backend_pid.set(static_cast<std::uint32_t>(backend.pid()));
  EXPECT_FALSE(backend::wait_for_backend(port, rec.sup));
  ASSERT_FALSE(rec.lines.empty());
  EXPECT_EQ(rec.lines.front(), "[NorvuPhone] Port " + std::to_string(port) +
                                   " answers, but not from the started backend (listener PID: " +
                                   std::to_string(squatter->pid()) + ")");
  EXPECT_EQ(rec.lines.back(), "[NorvuPhone] Backend failed to start after 30s");
  EXPECT_EQ(rec.sleeps, std::vector<long>(60, 500));

  // Nothing tracked: no listener is the backend.
  backend::supervision_state().backend_pid.set(std::nullopt);
  RecordingSupervision untracked;
  EXPECT_FALSE(backend::wait_for_backend(port, untracked.sup));
}

TEST_F(WaitForBackend, AListenerInTheBackendsProcessGroupIsTheBackend) {
  auto port = free_port();
  // The tracked process leads the group; its child listens.
  SpawnedChild backend(std::vector<std::string>{
      "/bin/sh", "-c",
      "/usr/bin/python3 -c \"import socket,time\n"
      "s=socket.socket()\n"
      "s.bind(('127.0.0.1'," + std::to_string(port) + "))\n"
      "s.listen()\n"
      "time.sleep(120)\" & wait"});
  ASSERT_TRUE(wait_for_port(port, std::chrono::seconds(10)));
  backend::supervision_state().backend_pid.set(static_cast<std::uint32_t>(backend.pid()));
  EXPECT_TRUE(backend::wait_for_backend(port, rec.sup));
  EXPECT_EQ(rec.lines, (Lines{"[NorvuPhone] Backend ready on port " + std::to_string(port) +
                              " (attempt 1)"}));
}

}  // namespace
}  // namespace norvu::test
