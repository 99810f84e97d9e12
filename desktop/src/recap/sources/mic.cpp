#include "recap/sources/mic.h"

#include <exception>
#include <thread>

#include "recap/sources/audio_convert.h"
#include "recap/sources/capture_health.h"

namespace norvu::recap {
namespace {

constexpr std::uint64_t kPollMs = 500;
constexpr std::uint64_t kStallMs = 2000;
constexpr std::uint64_t kWindowMs = 60000;
constexpr std::uint32_t kMaxAttemptsInWindow = 3;
constexpr std::string_view kChannel = "mic";

}  // namespace

// Down-mix, resample_nearest and to_pcm16 in one pass (ChunkConverter). A failed send means
// the mixer has gone: the chunk is dropped.
void mic_data_callback(MicCallbackContext& ctx, std::span<const float> samples) {
  ctx.last_callback_ms->store(ctx.clock->now_ms(), std::memory_order_relaxed);
  (void)ctx.sender.send(ctx.converter.from_f32(samples, ctx.channels, ctx.device_rate, ctx.target_rate));
}

void mic_data_callback(MicCallbackContext& ctx, std::span<const std::int16_t> samples) {
  ctx.last_callback_ms->store(ctx.clock->now_ms(), std::memory_order_relaxed);
  (void)ctx.sender.send(ctx.converter.from_i16(samples, ctx.channels, ctx.device_rate, ctx.target_rate));
}

void mic_error_callback(const std::string& error, const CaptureLog& log) {
  log("[recap] mic stream error: " + error);
}

void run_mic_supervisor(MicSupervisorContext ctx, const MicDeps& deps) {
  CaptureClock& clock = *deps.clock;
  const std::stop_token& stop = ctx.stop;
  auto last_callback_ms = std::make_shared<std::atomic<std::uint64_t>>(clock.now_ms());

  auto first = deps.source->build_mic_stream(ctx.target_rate, ctx.sender, last_callback_ms, ctx.label);
  if (!first) {
    ctx.init.send(error(first.error()));
    return;
  }
  std::unique_ptr<MicStream> stream = std::move(first).value();
  ctx.init.send(Result<void>{});
  ctx.init.reset();
  emit_capture_health(ctx.app, kChannel, "ok", std::nullopt);

  std::uint64_t window_start = clock.now_ms();
  std::uint32_t window_count = 0;
  std::uint32_t backoff_step = 0;
  bool failed = false;

  for (;;) {
    if (stop.stop_requested()) break;
    clock.sleep_ms(kPollMs);
    if (stop.stop_requested()) break;
    if (failed) continue;

    if (stream) {
      const std::uint64_t now = clock.now_ms();
      const std::uint64_t last = last_callback_ms->load(std::memory_order_relaxed);
      const std::uint64_t gap = now > last ? now - last : 0;
      if (gap <= kStallMs) {
        backoff_step = 0;
        continue;
      }
      deps.log("[recap mic] callback stall " + std::to_string(gap) + "ms \u2014 rebuilding stream");
      emit_capture_health(ctx.app, kChannel, "reconnecting", "callback stall");
      stream.reset();
    }

    // Count the attempt in the fixed window.
    const std::uint64_t now = clock.now_ms();
    if (now >= window_start && now - window_start >= kWindowMs) {
      window_start = now;
      window_count = 1;
    } else {
      window_count = saturating_inc(window_count);
      if (window_count > kMaxAttemptsInWindow) {
        failed = true;
        emit_capture_health(ctx.app, kChannel, "failed", "3 mic stalls in 60s");
        continue;
      }
    }

    backoff_step = saturating_inc(backoff_step);
    if (!sleep_while_running(clock, backoff_ms(backoff_step), stop, kPollMs)) break;

    last_callback_ms->store(clock.now_ms(), std::memory_order_relaxed);
    auto rebuilt = deps.source->build_mic_stream(ctx.target_rate, ctx.sender, last_callback_ms, ctx.label);
    if (rebuilt) {
      stream = std::move(rebuilt).value();
      emit_capture_health(ctx.app, kChannel, "ok", "recovered");
    } else {
      deps.log("[recap mic] rebuild failed: " + rebuilt.error());
      emit_capture_health(ctx.app, kChannel, "reconnecting", rebuilt.error());
    }
  }
  // The stream goes first, so its callbacks stop before the rest of the context is released.
  stream.reset();
}

Result<MicCapture> start_mic_thread(std::uint32_t target_rate, Sender<AudioChunk> sender,
                                    core::AppHandlePtr app, std::optional<std::string> label,
                                    MicDeps deps) {
  auto [init_tx, init_rx] = make_channel<Result<void>>();
  MicSupervisorContext ctx{std::move(sender), std::move(init_tx), std::move(app), std::move(label),
                           {}, target_rate};

  std::jthread thread([ctx = std::move(ctx), deps = std::move(deps)](std::stop_token stop) mutable {
    ctx.stop = std::move(stop);
    run_capture_thread(deps.log, "[recap mic] supervisor", [&] { run_mic_supervisor(std::move(ctx), deps); });
  });

  std::optional<Result<void>> init = init_rx.recv();
  if (!init) {
    thread.join();
    return error("mic thread died before init");
  }
  if (!init->ok()) {
    // The supervisor ends right after sending its error.
    thread.join();
    return error(init->error());
  }
  return MicCapture(std::move(thread));
}

}  // namespace norvu::recap
