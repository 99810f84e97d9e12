#include "recap/pipeline/mixer.h"

#include <boost/json.hpp>

#include "recap/sources/capture_health.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <thread>

namespace norvu::recap {

// ---- SampleQueue ----

void SampleQueue::push(std::int16_t sample, std::uint64_t& drops) {
  if (size_ == kMixerQueueBound) {
    head_ = (head_ + 1) % kMixerQueueBound;
    --size_;
    drops = saturating_add<std::uint64_t>(drops, 1);
  }
  ring_[(head_ + size_) % kMixerQueueBound] = sample;
  ++size_;
}

void SampleQueue::push(const std::int16_t* samples, std::size_t n, std::uint64_t& drops) {
  for (std::size_t i = 0; i < n; ++i) push(samples[i], drops);
}

void SampleQueue::pop_into(std::int16_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = pop();
}

std::int16_t SampleQueue::pop() {
  const std::int16_t s = ring_[head_];
  head_ = (head_ + 1) % kMixerQueueBound;
  --size_;
  return s;
}

void SampleQueue::drop_front(std::size_t n) {
  n = std::min(n, size_);
  head_ = (head_ + n) % kMixerQueueBound;
  size_ -= n;
}

AudioChunk SampleQueue::take_all() {
  AudioChunk out(size_);
  pop_into(out.data(), out.size());
  return out;
}

// ---- CaptureMixer ----

namespace {

std::string bool_text(bool b) { return b ? "true" : "false"; }

std::string counters_text(const MixerCounters& c) {
  return "mic_total=" + std::to_string(c.mic_total) + " sys_total=" + std::to_string(c.sys_total) +
         " mic_drops=" + std::to_string(c.mic_drops) + " sys_drops=" + std::to_string(c.sys_drops) +
         " mic_drift_drops=" + std::to_string(c.mic_drift_drops) +
         " sys_drift_drops=" + std::to_string(c.sys_drift_drops);
}

}  // namespace

CaptureMixer::CaptureMixer(MixerContext context, MixerSeams seams)
    : ctx_(std::move(context)), seams_(std::move(seams)) {
  if (!seams_.sleep) seams_.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  auto created = seams_.make_processor(ctx_.aec_active);
  if (created) {
    processor_ = std::move(created).value();
    seams_.log("[recap mixer] APM enabled (AEC=" + bool_text(ctx_.aec_active) + ", NS=VeryHigh)");
  } else {
    seams_.log("[recap mixer] APM init failed: " + created.error() + " \u2014 running raw audio");
  }
  const auto now = seams_.now();
  last_system_audio_ = stats_timer_ = start_ = drift_timer_ = commit_timer_ = now;
}

void CaptureMixer::emit_system_health(const char* state, std::optional<std::string> detail,
                                      bool recoverable) {
  if (!ctx_.app) return;
  // Built here rather than through emit_capture_health: the mixer's "stalled" is recoverable.
  const CaptureHealth health{"system", state, std::move(detail), recoverable};
  try {
    (void)ctx_.app->emit_all(kCaptureHealthEvent, to_json(health));
  } catch (...) {
    // Health events are fire-and-forget.
  }
}

std::optional<Result<void>> CaptureMixer::cycle() {
  // 1. One microphone chunk, waiting at most 10 ms.
  AudioChunk mic;
  bool have_mic = false;
  if (!mic_ended_) {
    switch (seams_.wait_mic(ctx_.mic_rx, mic, kCycleWait)) {
      case RecvStatus::kValue: have_mic = true; break;
      case RecvStatus::kClosed: mic_ended_ = true; break;
      case RecvStatus::kTimeout: break;
    }
  } else if (!sys_ended_) {
    seams_.sleep(kCycleWait);
  }

  // 2. Every system chunk already waiting.
  std::vector<AudioChunk> sys_chunks;
  if (!sys_ended_) {
    for (;;) {
      AudioChunk c;
      const auto st = ctx_.sys_rx.try_recv(c);
      if (st == RecvStatus::kValue) {
        sys_chunks.push_back(std::move(c));
        continue;
      }
      if (st == RecvStatus::kClosed) sys_ended_ = true;
      break;
    }
  }

  const auto now = seams_.now();

  // 3. The microphone chunk.
  if (have_mic) {
    counters_.mic_total = saturating_add<std::uint64_t>(counters_.mic_total, mic.size());
    if (processor_ && !sys_stalled_) {
      mic_apm_.push(mic.data(), mic.size(), counters_.mic_drops);
    } else {
      ctx_.mic_stream.send(mic);
      mic_wav_.push(mic.data(), mic.size(), counters_.mic_drops);
    }
  }

  // 4. The system chunks.
  if (!sys_chunks.empty()) {
    last_system_audio_ = now;
    if (sys_stalled_) {
      sys_stalled_ = false;
      sys_wav_.clear();
      sys_apm_.clear();
      mic_apm_.clear();
      emit_system_health("ok", std::nullopt, false);
    }
    for (const auto& c : sys_chunks) {
      counters_.sys_total = saturating_add<std::uint64_t>(counters_.sys_total, c.size());
      if (processor_) {
        sys_apm_.push(c.data(), c.size(), counters_.sys_drops);
      } else {
        ctx_.sys_stream.send(c);
        sys_wav_.push(c.data(), c.size(), counters_.sys_drops);
      }
    }
  }

  // 4b. Keep the far end from falling behind the microphone: system audio that queued up
  // while the microphone delivered nothing (a late start, a rebuild) would otherwise be
  // paired with later microphone audio for the rest of the call, and an echo that reaches
  // the canceller before its reference cannot be cancelled. Only with the microphone live
  // and fully taken, so the two sources running side by side never trim anything.
  if (processor_ && have_mic && !sys_stalled_ && ctx_.mic_rx.queued() == 0 &&
      sys_apm_.size() > mic_apm_.size() + kAlignSlack) {
    const std::size_t n = sys_apm_.size() - mic_apm_.size() - kAlignSlack;
    sys_apm_.drop_front(n);
    counters_.sys_drops = saturating_add<std::uint64_t>(counters_.sys_drops, n);
  }

  // 5. Processing frames.
  if (processor_) run_frames();

  // 6. Stall test. A system remainder shorter than one frame can never be processed
  // without more system audio, so it does not hold the stall (and the microphone) back.
  if (!sys_stalled_ && now - last_system_audio_ >= kStallAfter && sys_wav_.empty() &&
      sys_apm_.size() < kApmFrameSamples) {
    sys_stalled_ = true;
    sys_apm_.clear();
    if (!mic_apm_.empty()) {
      // The recording's queue may still hold microphone samples that were streamed and wait
      // for a system partner (those taken raw in the cycle that ended an earlier stall). They
      // go to the file first, alone, as this cycle's recording would write them, so the
      // queue's bound cannot push them out when the processing queue joins it.
      if (auto r = record(); !r) return Result<void>(error("wav write: " + r.error()));
      AudioChunk pending = mic_apm_.take_all();
      mic_wav_.push(pending.data(), pending.size(), counters_.mic_drops);
      ctx_.mic_stream.send(std::move(pending));
    }
    emit_system_health("stalled", "no audio for 500ms", true);
  }

  // 7. Drift correction.
  if (now - drift_timer_ >= kDriftEvery) drift_correction(now);

  // 8. Recording; the header's sizes follow the written samples at least every 500 ms.
  if (auto r = record(); !r) return Result<void>(error("wav write: " + r.error()));
  if (now - commit_timer_ >= kCommitEvery) {
    if (auto r = ctx_.writer.commit(); !r) return Result<void>(error("wav write: " + r.error()));
    commit_timer_ = now;
  }

  // 9. Statistics.
  if (now - stats_timer_ >= kStatsEvery) {
    seams_.log("[recap mixer] " + counters_text(counters_) + " mic_buf=" + std::to_string(mic_wav_.size()) + " sys_buf=" + std::to_string(sys_wav_.size()) +
               " sys_stalled=" + bool_text(sys_stalled_));
    stats_timer_ = now;
  }

  // 11. The end, once both sources have ended.
  if (mic_ended_ && sys_ended_) return finish();
  return std::nullopt;
}

void CaptureMixer::run_frames() {
  while (mic_apm_.size() >= kApmFrameSamples && sys_apm_.size() >= kApmFrameSamples) {
    AudioChunk far(kApmFrameSamples), near(kApmFrameSamples);
    sys_apm_.pop_into(far.data(), kApmFrameSamples);
    mic_apm_.pop_into(near.data(), kApmFrameSamples);
    processor_->process(std::span<const std::int16_t, kApmFrameSamples>(far.data(), kApmFrameSamples),
                        std::span<std::int16_t, kApmFrameSamples>(near.data(), kApmFrameSamples));
    mic_wav_.push(near.data(), near.size(), counters_.mic_drops);
    sys_wav_.push(far.data(), far.size(), counters_.sys_drops);
    ctx_.mic_stream.send(std::move(near));
    ctx_.sys_stream.send(std::move(far));
  }
}

void CaptureMixer::drift_correction(Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double expected = elapsed * 48000.0;
  const double threshold = expected * 1.005;
  auto correct = [&](const char* name, std::uint64_t total, SampleQueue& queue, std::uint64_t& drops) {
    if (!(static_cast<double>(total) > threshold)) return;
    const double diff = static_cast<double>(total) - expected;
    const auto excess = static_cast<std::uint64_t>(diff > 0 ? diff : 0);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(excess / 2, queue.size()));
    queue.drop_front(n);
    drops = saturating_add<std::uint64_t>(drops, n);
    char expected_text[64];
    std::snprintf(expected_text, sizeof expected_text, "%.0f", expected);
    seams_.log(std::string("[recap mixer] ") + name + " drift correction: dropped " + std::to_string(n) +
               " samples (" + name + "_total=" + std::to_string(total) + " expected=" + expected_text + ")");
  };
  correct("mic", counters_.mic_total, mic_wav_, counters_.mic_drift_drops);
  correct("sys", counters_.sys_total, sys_wav_, counters_.sys_drift_drops);
  drift_timer_ = now;
}

Result<void> CaptureMixer::record() {
  if (sys_stalled_) {
    while (!mic_wav_.empty()) {
      if (auto r = ctx_.writer.write_sample(mic_wav_.pop()); !r) return r;
    }
    return {};
  }
  const std::size_t n = std::min(mic_wav_.size(), sys_wav_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int16_t m = mic_wav_.pop();
    const std::int16_t s = sys_wav_.pop();
    if (auto r = ctx_.writer.write_sample(saturating_sum(m, s)); !r) return r;
  }
  return {};
}

Result<void> CaptureMixer::finish() {
  while (!mic_wav_.empty()) {
    if (auto r = ctx_.writer.write_sample(mic_wav_.pop()); !r) return error("wav flush mic: " + r.error());
  }
  seams_.log("[recap mixer] final: " + counters_text(counters_));
  if (auto r = ctx_.writer.finalize(); !r) return error("wav finalize: " + r.error());
  return {};
}

Result<void> CaptureMixer::run() {
  for (;;) {
    if (auto end = cycle()) return std::move(*end);
  }
}

Result<void> run_capture_mixer(MixerContext context, MixerSeams seams) {
  CaptureMixer mixer(std::move(context), std::move(seams));
  return mixer.run();
}

}  // namespace norvu::recap
