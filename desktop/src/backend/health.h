// Backend health and recovery: freeing the port at start-up, the liveness check, killing and
// restarting the backend, and the watchdog thread.
//
// Everything here blocks its caller (sleeps, awaited child commands, TCP connects); it runs on
// the set-up path, the start thread, the watchdog thread and the exit handler. Each function
// takes the process-wide locks one at a time, except kill_backend (tracked process id, then
// application data directory, then job).
//
// The functions without a Supervision argument are the program's: real sleeps with the times
// below, lines on standard error, the real start_backend. Tests pass a Supervision of their
// own to run the same sequences quickly and to see what was printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"
#include "backend/launch.h"

namespace norvu::backend {

using std::chrono::milliseconds;

// The seams of the supervision. Every field is set in standard(); tests replace some.
struct Supervision {
  // Every pause, with the duration the program uses.
  std::function<void(milliseconds)> sleep;
  // One diagnostic line (without its line break) for standard error.
  std::function<void(const std::string&)> print;
  // Starts the backend (start_backend of the launch component).
  std::function<std::optional<StartedChild>(std::uint16_t, std::optional<std::filesystem::path>,
                                            std::optional<std::filesystem::path>)>
      start;
  // The last-resort command of reclaim_port for a port, as a program and its arguments.
  std::function<std::vector<std::string>(std::uint16_t)> last_resort_command;
  // The watchdog's check and restart; empty means backend_alive and restart_backend with this
  // same Supervision.
  std::function<bool(std::uint16_t)> alive;
  std::function<bool(std::uint16_t)> restart;

  static const Supervision& standard();
};

// The program's times.
inline constexpr milliseconds kReclaimPassPause{400};
inline constexpr milliseconds kReclaimLastPause{500};
inline constexpr milliseconds kWaitConnectTimeout{500};
inline constexpr milliseconds kWaitPause{500};
inline constexpr milliseconds kAliveProbeTimeout{10000};
inline constexpr milliseconds kWatchdogFirstPause{30000};
inline constexpr milliseconds kWatchdogPeriod{15000};
inline constexpr milliseconds kWatchdogSlowPeriod{60000};

// Frees the port before the window opens: ends a stale process that listens on it.
void reclaim_port(std::uint16_t port);
void reclaim_port(std::uint16_t port, const Supervision& sup);

// Waits for the backend's port: at most 60 tries of a 500 ms connect, each followed by a
// 500 ms pause. True once it answers and its listeners are the tracked backend process (or
// of its process group) alone: a port that another process holds is not the backend, whose
// token the page would hand it.
bool wait_for_backend(std::uint16_t port);
bool wait_for_backend(std::uint16_t port, const Supervision& sup);

// True when the port's listening sockets are all held by the tracked backend process (or one
// of its process group) and there is one: the owner check of wait_for_backend. The bridges
// send nothing to the port otherwise, since the page's requests carry the backend token. The
// last sockets found to be the backend's are remembered, so a check while they still listen
// reads only the socket tables. Safe from any thread.
bool backend_holds_port(std::uint16_t port);

// True while the tracked backend runs (its process, or its port when it cannot be queried).
bool backend_alive(std::uint16_t port);
bool backend_alive(std::uint16_t port, const Supervision& sup);

// Ends the tracked backend's process tree at once, without waiting. reason names the caller.
void kill_backend(std::string_view reason);
void kill_backend(std::string_view reason, const Supervision& sup);

// Kills and starts the backend again; true when the new one answers on its port.
bool restart_backend(std::uint16_t port);
bool restart_backend(std::uint16_t port, const Supervision& sup);

// The watchdog thread's body: checks the backend, restarts it, tells the page.
void backend_watchdog(std::uint16_t port, core::AppHandlePtr app);
void backend_watchdog(std::uint16_t port, core::AppHandlePtr app, const Supervision& sup);

}  // namespace norvu::backend
