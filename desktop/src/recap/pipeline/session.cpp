#include "recap/pipeline/session.h"

#include "platform/paths.h"

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/product.h"
#include "core/text.h"
#include "recap/sources/channel.h"
#include "recap/sources/loopback.h"
#include "recap/sources/mic.h"
#include "recap/pipeline/mixer.h"
#include "recap/pipeline/stream.h"
#include "recap/pipeline/wav_writer.h"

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

bool aec_active(const std::optional<bool>& aec_enabled, const std::optional<bool>& headset_mode) {
  return aec_enabled.value_or(true) && !headset_mode.value_or(false);
}

Result<void> check_meeting_id(std::string_view id) {
  if (id.empty()) return error("invalid meeting id: empty");
  for (char c : id) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0')
      return error("invalid meeting id: it must not contain '/', '\\', ':' or a NUL character");
  }
  return {};
}

namespace {

using core::is_valid_utf8;
using core::quoted;

}  // namespace

Result<std::filesystem::path> recordings_folder() {
  std::filesystem::path base;
  if (const char* appdata = std::getenv("APPDATA")) {
    if (!is_valid_utf8(appdata))
      return error(std::string("APPDATA: environment variable was not valid unicode: ") + quoted(std::string_view(appdata)));
    base = appdata;
  } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return error("APPDATA: environment variable not found");
  }
  return base / std::string(core::kIdentifier) / std::string(core::kRecordingsFolderName);
}

namespace {

using Clock = std::chrono::steady_clock;

// The mixer thread and what it ends with.
struct MixerThread {
  std::thread thread;
  std::future<Result<void>> result;
};

// The running pipeline, owned by the session; stop() runs at most once.
class CapturePipeline {
 public:
  CapturePipeline(StreamerHandle streams, MicCapture mic, LoopbackCapture loopback, MixerThread mixer)
      : streams_(std::move(streams)),
        mic_(std::move(mic)),
        loopback_(std::move(loopback)),
        mixer_(std::move(mixer)) {}
  ~CapturePipeline() { (void)stop(); }

  Result<void> stop() {
    if (stopped_) return {};
    stopped_ = true;
    mic_.stop();
    loopback_.stop();
    if (mixer_.thread.joinable()) mixer_.thread.join();
    Result<void> result;
    bool panicked = false;
    try {
      auto r = mixer_.result.get();
      if (!r) result = error("mixer: " + r.error());
    } catch (...) {
      panicked = true;
    }
    if (panicked) {
      // The streams end by themselves once their senders are gone; they are not waited for.
      streams_.mic.reset();
      streams_.system.reset();
      if (streams_.mic_thread.joinable()) streams_.mic_thread.detach();
      if (streams_.system_thread.joinable()) streams_.system_thread.detach();
      return error("mixer thread panicked");
    }
    shutdown_streamers(streams_);
    return result;
  }

 private:
  StreamerHandle streams_;
  MicCapture mic_;
  LoopbackCapture loopback_;
  MixerThread mixer_;
  bool stopped_ = false;
};

struct ActiveCapture {
  std::string meeting_id;
  std::filesystem::path file_path;
  Clock::time_point started;
  std::unique_ptr<CapturePipeline> stop;
};

struct SessionSlot {
  std::mutex mutex;
  std::unique_ptr<ActiveCapture> active;
};

SessionSlot& slot() {
  static SessionSlot s;
  return s;
}

std::uint64_t whole_ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

Result<MixerThread> spawn_mixer(MixerContext context) {
  auto task = std::make_shared<std::packaged_task<Result<void>(MixerContext)>>(
      [](MixerContext ctx) { return run_capture_mixer(std::move(ctx)); });
  MixerThread m;
  m.result = task->get_future();
  try {
    // An exception escaping the mixer is kept in the future: the stop reports it.
    m.thread = std::thread([task, ctx = std::move(context)]() mutable { (*task)(std::move(ctx)); });
  } catch (const std::system_error& e) {
    return error(std::string("spawn mixer: ") + e.what());
  }
  return m;
}

}  // namespace

Result<RecordingStatus> start_meeting_capture(const core::AppHandlePtr& app, StartCaptureArgs args,
                                              std::uint16_t backend_port,
                                              const std::string& backend_token,
                                              std::function<bool()> held_by_backend) {
  std::lock_guard lock(slot().mutex);
  if (slot().active) return error("recording already in progress");
  if (auto ok = check_meeting_id(args.meeting_id); !ok) return Error{ok.error()};

  auto folder = recordings_folder();
  if (!folder) return Error{folder.error()};
  // A call's audio is the user's alone: the folder (and any parent made here) is 0700.
  if (auto ec = platform::create_private_directories(folder.value()))
    return error("mkdir recordings: " + ec.message());
  (void)platform::tighten_permissions(folder.value(), std::filesystem::perms::owner_all);

  const std::filesystem::path path = folder.value() / (args.meeting_id + ".wav");
  auto writer = WavWriter::create(path);
  if (!writer) return error("wav create: " + writer.error());

  auto [mic_tx, mic_rx] = make_channel<AudioChunk>();
  auto [sys_tx, sys_rx] = make_channel<AudioChunk>();

  // The capture threads get the sound server's sources from here.
  auto mic = start_mic_thread(kSampleRate, std::move(mic_tx), app, args.mic_device_label,
                              MicDeps{pulse_mic_source()});
  if (!mic) return Error{mic.error()};  // channels and writer released here; the file stays
  auto loopback = start_loopback_thread(kSampleRate, std::move(sys_tx), app,
                                        LoopbackDeps{pulse_loopback_source()});
  if (!loopback) {
    mic.value().stop();
    return Error{loopback.error()};
  }

  StreamerHandle streams = start_streamers(backend_port, backend_token, app, args.meeting_id,
                                           args.language, args.team_id,
                                           std::move(held_by_backend));

  MixerContext context{std::move(mic_rx), std::move(sys_rx), streams.mic, streams.system, app,
                       std::move(writer).value(), aec_active(args.aec_enabled, args.headset_mode)};
  auto mixer = spawn_mixer(std::move(context));
  if (!mixer) {
    mic.value().stop();
    loopback.value().stop();
    shutdown_streamers(streams);
    return Error{mixer.error()};
  }

  auto active = std::make_unique<ActiveCapture>();
  active->meeting_id = args.meeting_id;
  active->file_path = path;
  active->stop = std::make_unique<CapturePipeline>(std::move(streams), std::move(mic).value(),
                                                   std::move(loopback).value(), std::move(mixer).value());
  active->started = Clock::now();
  slot().active = std::move(active);
  return RecordingStatus{true, false, args.meeting_id, 0, path.string()};
}

Result<RecordingStatus> stop_meeting_capture() {
  std::unique_ptr<ActiveCapture> active;
  {
    std::lock_guard lock(slot().mutex);
    active = std::move(slot().active);
  }
  if (!active) return error("no recording in progress");
  const std::uint64_t duration = whole_ms_since(active->started);
  auto result = active->stop->stop();
  if (!result) return Error{result.error()};
  return RecordingStatus{false, false, active->meeting_id, duration, active->file_path.string()};
}

RecordingStatus capture_status() {
  std::lock_guard lock(slot().mutex);
  if (!slot().active) return RecordingStatus{};
  const auto& a = *slot().active;
  return RecordingStatus{true, false, a.meeting_id, whole_ms_since(a.started), a.file_path.string()};
}

}  // namespace norvu::recap
