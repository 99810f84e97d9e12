// The page's command dispatcher: matches a command name against the program's fifteen
// commands, reads the arguments by key and kind, runs the command and answers the page once.
// Threading: invoke_dispatch runs on the thread that delivers the call (the GTK main thread);
// commands marked as tasks answer later from a worker thread. The responder is thread-safe.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/arg_reader.h"
#include "backend/health.h"
#include "core/events.h"
#include "core/result.h"
#include "net_bridge/ws_bridge.h"
#include "shell/invocation.h"

namespace norvu::app {

using shell::Invocation;
using shell::Responder;

// What the commands work with, owned by the app: the backend's port, the bridges' check that
// the port is the started backend's, and the WebSocket bridge's connections.
struct Components {
  explicit Components(std::uint16_t port)
      : Components(port, [port] { return backend::backend_holds_port(port); }) {}
  // With another check of the port's listener (a stand-in of the backend, say).
  Components(std::uint16_t port, std::function<bool()> held_by_backend)
      : backend_port(port),
        backend_gate{port, std::move(held_by_backend)},
        ws(port, backend_gate.held_by_backend) {}
  std::uint16_t backend_port;
  net_bridge::BackendGate backend_gate;
  net_bridge::WsBridge ws;
};

// True when the name is one of the program's commands (the answer goes through the
// responder); false leaves the call to the shell.
bool invoke_dispatch(Components& components, Invocation invocation);

}  // namespace norvu::app
