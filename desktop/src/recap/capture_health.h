// Capture health records ("recap-capture-health") sent to every window of the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/events.h"

namespace norvu::recap {

// channel: "mic" or "system". Fire-and-forget: a failed emission is dropped silently.
void emit_capture_health(const app::AppHandlePtr& app, std::string_view channel,
                         std::string_view state, std::optional<std::string> detail);

}  // namespace norvu::recap
