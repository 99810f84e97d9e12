// The capture session: start_meeting_capture, stop_meeting_capture and capture_status, the
// process-wide session slot and the recording file. At most one session runs per process.
// Threading: the three commands may run at once from the dispatcher's threads; the slot is
// guarded by one mutex, held for the whole start and only to take the session out at a stop.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.h"
#include "core/result.h"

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

// The streams go to the backend at 127.0.0.1:backend_port with backend_token, and only while
// held_by_backend says the port is the started backend's (empty: always).
Result<RecordingStatus> start_meeting_capture(const core::AppHandlePtr& app, StartCaptureArgs args,
                                              std::uint16_t backend_port,
                                              const std::string& backend_token,
                                              std::function<bool()> held_by_backend = {});
Result<RecordingStatus> stop_meeting_capture();
RecordingStatus capture_status();

// The echo canceller runs unless it was turned off or the user wears a headset.
bool aec_active(const std::optional<bool>& aec_enabled, const std::optional<bool>& headset_mode);

// The meeting id names the recording file: it must be one plain file name.
Result<void> check_meeting_id(std::string_view meeting_id);

// $APPDATA/com.norvu.phone/recordings, or the per-user application-data folder's when
// APPDATA is unset. Fails with "APPDATA: {}".
Result<std::filesystem::path> recordings_folder();

}  // namespace norvu::recap
