// Placeholder until the capture session is built: nothing can be recorded yet.
#include "recap/session.h"

#include <boost/json.hpp>

namespace norvu::recap {

boost::json::value to_json(const RecordingStatus& s) {
  boost::json::object o;
  o["recording"] = s.recording;
  o["paused"] = s.paused;
  o["meeting_id"] = s.meeting_id ? boost::json::value(*s.meeting_id) : boost::json::value(nullptr);
  o["duration_ms"] = s.duration_ms;
  o["file_path"] = s.file_path ? boost::json::value(*s.file_path) : boost::json::value(nullptr);
  return o;
}

Result<RecordingStatus> start_meeting_capture(const app::AppHandlePtr&, StartCaptureArgs) {
  return error("capture is not available in this build");
}
Result<RecordingStatus> stop_meeting_capture() { return RecordingStatus{}; }
RecordingStatus capture_status() { return RecordingStatus{}; }

}  // namespace norvu::recap
