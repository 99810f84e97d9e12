// The bridges' check before they send anything to the backend's port: the page's requests and
// WebSockets carry the backend token, which only the started backend may see. Another process
// that holds the port (a listener left by someone else, another user's) gets nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace norvu::net_bridge {

struct BackendGate {
  // The backend's port on the loopback interface.
  std::uint16_t port = 0;
  // True while the port's listener is the started backend; called on the sending thread just
  // before a request or handshake goes out on a connection to the port. Empty: no check.
  std::function<bool()> held_by_backend;

  bool open() const { return !held_by_backend || held_by_backend(); }
};

// The error the page gets for a request or connection that was not sent.
inline std::string backend_gate_refusal(std::uint16_t port) {
  return "port " + std::to_string(port) +
         " is not held by the started backend (another process listens there, or the backend "
         "has not started yet): nothing was sent";
}

}  // namespace norvu::net_bridge
