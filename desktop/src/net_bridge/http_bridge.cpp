// Placeholder until the HTTP request bridge is built.
#include "net_bridge/http_bridge.h"

namespace norvu::net_bridge {

Result<void> backend_request(std::string, std::string, HeaderPairs, std::optional<std::vector<std::uint8_t>>,
                             app::EventChannelPtr) {
  return error("http bridge is not available in this build");
}

}  // namespace norvu::net_bridge
