// Placeholder until the WebSocket bridge is built.
#include "net_bridge/ws_bridge.h"

namespace norvu::net_bridge {

Result<std::uint64_t> ws_connect(const std::string&, app::EventChannelPtr) {
  return error("ws bridge is not available in this build");
}
Result<void> ws_send(std::uint64_t, std::optional<std::string>, std::optional<std::vector<std::uint8_t>>) {
  return error("ws bridge is not available in this build");
}
Result<void> ws_close(std::uint64_t) { return {}; }

}  // namespace norvu::net_bridge
