// Capture health records ("recap-capture-health") sent to every window of the page: the
// `CaptureHealth` record, its "recoverable" rule and the one emitting operation that the
// microphone supervisor and the loopback thread use. Safe from any thread; holds no lock.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/events.h"

namespace norvu::recap {

inline constexpr std::string_view kCaptureHealthEvent = "recap-capture-health";

struct CaptureHealth {
  std::string channel;  // "mic" or "system"
  std::string state;    // "ok", "reconnecting", "failed" or "stalled"
  std::optional<std::string> detail;
  bool recoverable = false;
};

// Keys in this order: "channel", "state", "detail" (null when absent), "recoverable".
boost::json::object to_json(const CaptureHealth& health);

// channel: "mic" or "system". "recoverable" is true exactly for the state "failed".
// Fire-and-forget: a failed emission (or no shell handle) is dropped silently.
void emit_capture_health(const core::AppHandlePtr& app, std::string_view channel,
                         std::string_view state, std::optional<std::string> detail);

}  // namespace norvu::recap
