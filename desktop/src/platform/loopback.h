// Probes of the loopback interface (127.0.0.1) that the backend supervision uses: a bind test
// and a TCP connect with a time-out. Blocking; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace norvu::platform {

// True when a listener could be bound on 127.0.0.1:port right now (it is closed again at once).
// Uses SO_REUSEADDR like the backend's own listener, so lingering TIME_WAIT connections of an
// ended process do not count as an owner.
bool loopback_port_bindable(std::uint16_t port);

// True when a TCP connection to 127.0.0.1:port was established within timeout; it is closed
// again at once.
bool loopback_connects(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace norvu::platform
