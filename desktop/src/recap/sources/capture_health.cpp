#include "recap/sources/capture_health.h"

namespace norvu::recap {

boost::json::object to_json(const CaptureHealth& health) {
  boost::json::object out;
  out["channel"] = health.channel;
  out["state"] = health.state;
  if (health.detail)
    out["detail"] = *health.detail;
  else
    out["detail"] = nullptr;
  out["recoverable"] = health.recoverable;
  return out;
}

void emit_capture_health(const core::AppHandlePtr& app, std::string_view channel,
                         std::string_view state, std::optional<std::string> detail) {
  if (!app) return;
  if (detail && detail->empty()) detail.reset();  // no reason is null, never an empty text
  CaptureHealth health{std::string(channel), std::string(state), std::move(detail), state == "failed"};
  try {
    (void)app->emit_all(kCaptureHealthEvent, to_json(health));
  } catch (...) {
    // The shell's failure is not the capture's: the record is dropped.
  }
}

}  // namespace norvu::recap
