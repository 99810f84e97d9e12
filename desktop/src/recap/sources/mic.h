// Microphone capture: a supervisor thread that keeps an input stream of the chosen (or the
// default) microphone running and sends its audio, as 48 kHz mono chunks, to the mixer.
//
// The supervisor's rules (stall detection, attempt window, back-off, health records, log lines)
// live here and reach the sound server only through `MicSource`, so they run against a fake
// source and a fake clock in tests. `pulse_mic_source()` is the real one
// (pulse_sources.cpp, over platform/pulse/).
//
// Threads: the caller of start_mic_thread blocks until the supervisor's init result. The
// supervisor thread alone owns the stream and its state. Data callbacks run on the sound
// server client's own thread and touch only their `MicCallbackContext`; their one link to the
// supervisor is the `last_callback_ms` atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "core/events.h"
#include "core/result.h"
#include "core/stoppable_thread.h"
#include "recap/sources/audio_convert.h"
#include "recap/sources/capture_clock.h"
#include "recap/sources/channel.h"

namespace norvu::recap {

// The running microphone. Releasing it (destructor or stop()) asks the supervisor thread to
// stop and waits for it.
using MicCapture = core::StoppableThread;

using LastCallbackMs = std::shared_ptr<std::atomic<std::uint64_t>>;

// What one stream's data callback needs; owned by the stream and released with it.
struct MicCallbackContext {
  Sender<AudioChunk> sender;
  LastCallbackMs last_callback_ms;
  std::uint16_t channels = 1;
  std::uint32_t device_rate = 48000;
  std::uint32_t target_rate = 48000;
  CaptureClock* clock = &system_capture_clock();
  ChunkConverter converter{};  // the callback's scratch buffers
};

// One device buffer of interleaved samples becomes one chunk (possibly empty) on the channel.
void mic_data_callback(MicCallbackContext& ctx, std::span<const float> samples);
void mic_data_callback(MicCallbackContext& ctx, std::span<const std::int16_t> samples);
// An error of the running stream: one line on standard error, nothing else.
void mic_error_callback(const std::string& error, const CaptureLog& log = core::eprintln);

// A running input stream; releasing it stops its callbacks and releases their context.
class MicStream {
 public:
  virtual ~MicStream() = default;
};

// Opens input streams (`build_mic_stream`). Called from the supervisor thread only.
class MicSource {
 public:
  virtual ~MicSource() = default;
  virtual Result<std::unique_ptr<MicStream>> build_mic_stream(std::uint32_t target_rate,
                                                              Sender<AudioChunk> sender,
                                                              LastCallbackMs last_callback_ms,
                                                              const std::optional<std::string>& label) = 0;
};

// The microphone through the sound server (sources listed by their descriptions); `log`
// takes the device-fallback and stream-error lines.
std::shared_ptr<MicSource> pulse_mic_source(CaptureLog log = core::eprintln);

struct MicDeps {
  std::shared_ptr<MicSource> source;
  CaptureClock* clock = &system_capture_clock();
  CaptureLog log = core::eprintln;
};

struct MicSupervisorContext {
  Sender<AudioChunk> sender;
  Sender<Result<void>> init;
  core::AppHandlePtr app;
  std::optional<std::string> label;
  std::stop_token stop;
  std::uint32_t target_rate = 48000;
};

// The supervisor's whole life, on the calling thread (start_mic_thread runs it on its own).
void run_mic_supervisor(MicSupervisorContext ctx, const MicDeps& deps);

// The caller hands in the source (pulse_mic_source() in the program; fakes in tests).
Result<MicCapture> start_mic_thread(std::uint32_t target_rate, Sender<AudioChunk> sender,
                                    core::AppHandlePtr app, std::optional<std::string> label,
                                    MicDeps deps);

}  // namespace norvu::recap
