#include "recap/sources/loopback.h"

#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "recap/sources/capture_health.h"

namespace norvu::recap {
namespace {

constexpr std::uint64_t kWindowMs = 60000;
constexpr std::uint32_t kMaxFailuresInWindow = 3;
constexpr std::uint64_t kSleepSliceMs = 100;
constexpr auto kEventWait = std::chrono::milliseconds(200);
constexpr std::string_view kChannel = "system";

// Restart state of one loopback thread.
class LoopbackRun {
 public:
  LoopbackRun(LoopbackThreadContext& ctx, const LoopbackDeps& deps)
      : ctx_(ctx), deps_(deps), clock_(*deps.clock), window_start_(clock_.now_ms()) {}

  void run() {
    for (;;) {
      if (!running()) return;

      auto opened = deps_.source->open_loopback_client();
      if (!opened) {
        const std::string& e = opened.error();
        if (!initialised_) {
          ctx_.init.send(error(e));
          return;
        }
        deps_.log("[recap wasapi] rebuild failed: " + e);
        emit("reconnecting", e);
        if (!count_failure("repeated WASAPI build failures") || !back_off()) return;
        continue;
      }
      std::unique_ptr<LoopbackClient> client = std::move(opened).value();

      if (auto started = client->start(); !started) {
        const std::string e = "start_stream: " + started.error();
        if (!initialised_) {
          ctx_.init.send(error(e));
          return;
        }
        deps_.log("[recap wasapi] " + e);
        emit("reconnecting", e);
        if (!count_failure("repeated WASAPI start failures") || !back_off()) return;
        continue;
      }

      if (!initialised_) {
        // A starter that gave up waiting has cleared the flag or dropped its end: a late
        // thread ends here, quietly.
        if (!ctx_.init.send(Result<void>{}) || !running()) {
          client->stop();
          return;
        }
        ctx_.init.reset();
        initialised_ = true;
      } else {
        backoff_step_ = 0;
      }
      emit("ok", std::nullopt);

      std::string reason;
      const bool read_failed = capture(*client, reason);
      client->stop();
      client.reset();
      if (!read_failed) return;

      deps_.log("[recap wasapi] " + reason + " \u2014 reconnecting");
      emit("reconnecting", reason);
      if (!count_failure("3 WASAPI failures in 60s") || !back_off()) return;
    }
  }

 private:
  bool running() const { return !ctx_.stop.stop_requested(); }

  void emit(std::string_view state, std::optional<std::string> detail) {
    emit_capture_health(ctx_.app, kChannel, state, std::move(detail));
  }

  // The capture loop; true when a read failed (reason set), false when the flag cleared.
  bool capture(LoopbackClient& client, std::string& reason) {
    const LoopbackFormat format = client.format();
    std::deque<std::uint8_t> queue;
    std::vector<std::uint8_t> frames;
    ChunkConverter converter;
    while (running()) {
      if (auto read = client.read_packet(queue); !read) {
        reason = "wasapi read: " + read.error();
        return true;
      }
      const std::size_t align = format.block_align;
      if (align > 0 && queue.size() >= align) {
        const std::size_t take = queue.size() / align * align;
        frames.assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
        // downmix_to_mono, resample_nearest and to_pcm16 in one pass.
        AudioChunk chunk = converter.from_frames(frames, format.channels, format.bits_per_sample,
                                                 format.sample_type, format.sample_rate, ctx_.target_rate);
        if (!chunk.empty()) (void)ctx_.sender.send(std::move(chunk));
      }
      client.wait_for_data(kEventWait);
    }
    return false;
  }

  // False when this was the fourth failure in the window ("failed" has been sent).
  bool count_failure(std::string_view failed_detail) {
    const std::uint64_t now = clock_.now_ms();
    if (now >= window_start_ && now - window_start_ >= kWindowMs) {
      window_start_ = now;
      window_count_ = 1;
      return true;
    }
    window_count_ = saturating_inc(window_count_);
    if (window_count_ > kMaxFailuresInWindow) {
      emit("failed", std::string(failed_detail));
      return false;
    }
    return true;
  }

  // False when a stop was requested during the wait.
  bool back_off() {
    backoff_step_ = saturating_inc(backoff_step_);
    return sleep_while_running(clock_, backoff_ms(backoff_step_), ctx_.stop, kSleepSliceMs);
  }

  LoopbackThreadContext& ctx_;
  const LoopbackDeps& deps_;
  CaptureClock& clock_;
  std::uint64_t window_start_;
  std::uint32_t window_count_ = 0;
  std::uint32_t backoff_step_ = 0;
  bool initialised_ = false;
};

}  // namespace

void run_loopback_capture(LoopbackThreadContext ctx, const LoopbackDeps& deps) {
  LoopbackRun(ctx, deps).run();
}

Result<LoopbackCapture> start_loopback_thread(std::uint32_t target_rate, Sender<AudioChunk> sender,
                                              core::AppHandlePtr app, LoopbackDeps deps) {
  auto [init_tx, init_rx] = make_channel<Result<void>>();
  const auto init_timeout = deps.init_timeout;
  LoopbackThreadContext ctx{std::move(init_tx), std::move(app), std::move(sender), {}, target_rate};

  std::jthread thread([ctx = std::move(ctx), deps = std::move(deps)](std::stop_token stop) mutable {
    ctx.stop = std::move(stop);
    run_capture_thread(deps.log, "[recap wasapi] capture", [&] { run_loopback_capture(std::move(ctx), deps); });
  });

  Result<void> init = error("wasapi init timed out");
  const RecvStatus status = init_rx.recv_for(init_timeout, init);
  if (status == RecvStatus::kClosed) {
    thread.join();  // it ended without a result
    return error("wasapi init timed out");
  }
  if (status == RecvStatus::kTimeout) {
    // A set-up that merely runs late must not go on capturing for nobody: the stop request
    // ends it at its next check.
    thread.request_stop();
    thread.detach();
    return error("wasapi init timed out");
  }
  if (!init.ok()) {
    thread.join();  // it ends right after sending its error
    return error(init.error());
  }
  return LoopbackCapture(std::move(thread));
}

}  // namespace norvu::recap
