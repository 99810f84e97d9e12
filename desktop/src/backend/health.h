// Backend health and recovery: freeing the port at start-up, the liveness check, killing and
// restarting the backend, and the watchdog thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/events.h"

namespace norvu::backend {

// Frees the port before the window opens: ends a stale process that listens on it.
void reclaim_port(std::uint16_t port);

// Waits for the backend's port: at most 60 tries of a 500 ms connect, each followed by a
// 500 ms pause. True once it answers.
bool wait_for_backend(std::uint16_t port);

// True while the tracked backend runs (its process, or its port when it cannot be queried).
bool backend_alive(std::uint16_t port);

// Ends the tracked backend's process tree at once, without waiting. reason names the caller.
void kill_backend(std::string_view reason);

// Kills and starts the backend again; true when the new one answers on its port.
bool restart_backend(std::uint16_t port);

// The watchdog thread's body: checks the backend, restarts it, tells the page.
void backend_watchdog(std::uint16_t port, app::AppHandlePtr app);

}  // namespace norvu::backend
