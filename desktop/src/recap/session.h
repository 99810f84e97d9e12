// The capture session: start_meeting_capture, stop_meeting_capture and capture_status, the
// process-wide session slot and the recording file. At most one session runs per process.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "app/events.h"
#include "app/result.h"

namespace norvu::recap {

// The answer of the three capture commands.
struct RecordingStatus {
  bool recording = false;
  bool paused = false;
  std::optional<std::string> meeting_id;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> file_path;
};
// Keys in this order: "recording", "paused", "meeting_id", "duration_ms", "file_path".
boost::json::value to_json(const RecordingStatus& status);

struct StartCaptureArgs {
  std::string meeting_id;
  std::optional<std::string> language;
  std::optional<std::string> mic_device_label;
  std::optional<bool> aec_enabled;
  std::optional<bool> headset_mode;
  std::optional<std::string> team_id;
};

Result<RecordingStatus> start_meeting_capture(const app::AppHandlePtr& app, StartCaptureArgs args);
Result<RecordingStatus> stop_meeting_capture();
RecordingStatus capture_status();

}  // namespace norvu::recap
