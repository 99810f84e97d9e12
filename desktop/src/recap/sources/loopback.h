// System-audio loopback capture: a thread that records the default output device's monitor
// and sends its audio, as 48 kHz mono chunks, to the mixer. After a failure it restarts with
// back-off; the fourth failure within a fixed 60 s window ends the thread.
//
// The thread's rules live here and reach the sound server only through `LoopbackSource` and
// `LoopbackClient`, so they run against fakes and a fake clock in tests;
// `pulse_loopback_source()` is the real one (pulse_sources.cpp, over platform/pulse/).
//
// Threads: the caller of start_loopback_thread blocks for at most the init wait (5 s). The
// loopback thread alone owns the client, the byte queue and the restart state, and is the only
// thread that sends on the system channel's capture side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <stop_token>

#include "core/events.h"
#include "core/result.h"
#include "core/stoppable_thread.h"
#include "recap/sources/audio_convert.h"
#include "recap/sources/capture_clock.h"
#include "recap/sources/channel.h"

namespace norvu::recap {

// The running loopback capture. Releasing it (destructor or stop()) asks the thread to stop
// and joins it, at most once.
using LoopbackCapture = core::StoppableThread;

// The frame layout of the captured endpoint.
struct LoopbackFormat {
  std::uint16_t channels = 2;
  std::uint16_t block_align = 4;       // bytes per frame
  std::uint32_t sample_rate = 48000;
  std::uint16_t bits_per_sample = 16;  // the container size
  SampleType sample_type = SampleType::kInteger;
};

// One set-up of the capture endpoint (`open_loopback_client`). Used by the loopback thread
// only; released at each restart.
class LoopbackClient {
 public:
  virtual ~LoopbackClient() = default;
  virtual const LoopbackFormat& format() const = 0;
  // Starts delivery; the error is the platform's text, without a step prefix.
  virtual Result<void> start() = 0;
  // Reads the next packet and appends its bytes (whole frames) to `queue`; nothing when no
  // packet is ready. The error is the platform's text, without a step prefix.
  virtual Result<void> read_packet(std::deque<std::uint8_t>& queue) = 0;
  // Waits at most `timeout` for data to be ready.
  virtual void wait_for_data(std::chrono::milliseconds timeout) = 0;
  // Stops delivery; failures are ignored.
  virtual void stop() = 0;
};

class LoopbackSource {
 public:
  virtual ~LoopbackSource() = default;
  // Errors carry the prefix of their set-up step ("default render device: ...").
  virtual Result<std::unique_ptr<LoopbackClient>> open_loopback_client() = 0;
};

// The default sink's monitor on the sound server.
std::shared_ptr<LoopbackSource> pulse_loopback_source();

struct LoopbackDeps {
  std::shared_ptr<LoopbackSource> source;
  CaptureClock* clock = &system_capture_clock();
  CaptureLog log = core::eprintln;
  std::chrono::milliseconds init_timeout = std::chrono::seconds(5);
};

struct LoopbackThreadContext {
  Sender<Result<void>> init;
  core::AppHandlePtr app;
  Sender<AudioChunk> sender;
  std::stop_token stop;
  std::uint32_t target_rate = 48000;
};

// The thread's whole life, on the calling thread (start_loopback_thread runs it on its own).
void run_loopback_capture(LoopbackThreadContext ctx, const LoopbackDeps& deps);

// The caller hands in the source (pulse_loopback_source() in the program; fakes in tests).
Result<LoopbackCapture> start_loopback_thread(std::uint32_t target_rate, Sender<AudioChunk> sender,
                                              core::AppHandlePtr app, LoopbackDeps deps);

}  // namespace norvu::recap
