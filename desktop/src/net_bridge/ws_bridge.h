// The page's WebSocket bridge: ws_connect, ws_send and ws_close, the connection table and one
// thread per connection that alone owns its socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/events.h"
#include "app/result.h"

namespace norvu::net_bridge {

Result<std::uint64_t> ws_connect(const std::string& url, app::EventChannelPtr on_event);
Result<void> ws_send(std::uint64_t id, std::optional<std::string> text,
                     std::optional<std::vector<std::uint8_t>> binary);
Result<void> ws_close(std::uint64_t id);

}  // namespace norvu::net_bridge
