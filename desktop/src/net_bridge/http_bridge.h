// The page's HTTP request bridge: backend_request on one thread per request, its answer
// streamed to the page as head, chunk, end or error records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/events.h"
#include "app/result.h"

namespace norvu::net_bridge {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

Result<void> backend_request(std::string method, std::string url, HeaderPairs headers,
                             std::optional<std::vector<std::uint8_t>> body,
                             app::EventChannelPtr on_event);

}  // namespace norvu::net_bridge
