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

#include "core/events.h"
#include "core/result.h"
#include "net_bridge/ws_bridge.h"
#include "shell/invocation.h"

namespace norvu::app {

using shell::Invocation;
using shell::Responder;

// What the commands work with, owned by the app: the backend's port and the WebSocket
// bridge's connections.
struct Components {
  explicit Components(std::uint16_t port) : backend_port(port), ws(port) {}
  std::uint16_t backend_port;
  net_bridge::WsBridge ws;
};

// True when the name is one of the program's commands (the answer goes through the
// responder); false leaves the call to the shell.
bool invoke_dispatch(Components& components, Invocation invocation);

// Reads the arguments of one command, in order, stopping at the first error.
class ArgReader {
 public:
  ArgReader(std::string_view command, const boost::json::value& args,
            std::function<core::EventChannelPtr(const boost::json::value&)> resolve_channel = {});

  Result<std::string> text(std::string_view key);
  Result<std::optional<std::string>> optional_text(std::string_view key);
  Result<std::optional<bool>> optional_bool(std::string_view key);
  Result<std::optional<std::vector<std::uint8_t>>> optional_bytes(std::string_view key);
  Result<std::uint64_t> u64(std::string_view key);
  Result<std::vector<std::pair<std::string, std::string>>> pairs(std::string_view key);
  Result<core::EventChannelPtr> channel(std::string_view key);

 private:
  const boost::json::value* find(std::string_view key) const;
  Error missing(std::string_view key) const;
  Error invalid(std::string_view key, const std::string& reason) const;

  std::string command_;
  const boost::json::object* object_ = nullptr;
  std::function<core::EventChannelPtr(const boost::json::value&)> resolve_channel_;
};

}  // namespace norvu::app
