// The echo canceller measured on an acoustic path: a capture session on a private PulseAudio
// daemon whose speaker output is fed back into the virtual microphone through a 40 ms
// loopback. Speech (espeak-ng) plays as the far end, then a second voice as the near end
// alone, then both at once. The raw microphone is recorded beside the session with parec;
// the processed microphone is what the session streams. Header-only: the echo test and the
// benchmark share it.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/product.h"
#include "integration/desktop/recap/pipeline/recap_server.h"
#include "recap/pipeline/session.h"
#include "support/child_process.h"
#include "support/pulse_rig.h"
#include "support/test_env.h"
#include "unit/desktop/recap/pipeline/recording_app.h"

namespace norvu::test {

struct AcousticEcho {
  std::string error;        // empty when measured
  double erle_db = 0;       // far end only, after 2.5 s of adaptation
  double double_talk_db = 0;  // processed double talk against the near end alone
  double near_only_db = 0;    // the processed near end alone against the same, raw
};

// A private daemon; a start that fails under a loaded machine is tried again.
inline std::unique_ptr<PulseRig> start_pulse_rig() {
  std::unique_ptr<PulseRig> rig;
  for (int attempt = 0; attempt < 3; ++attempt) {
    rig = std::make_unique<PulseRig>();
    if (rig->ok()) break;
  }
  return rig;
}

namespace detail {

inline double file_seconds(const std::string& path) {
  ChildOptions o;
  o.argv = {"/usr/bin/soxi", "-D", path};
  ChildProcess p(std::move(o));
  if (p.wait(std::chrono::seconds(10)) != 0) return 0;
  return std::atof(p.out().c_str());
}

inline bool run(std::vector<std::string> argv) {
  ChildOptions o;
  o.argv = std::move(argv);
  ChildProcess p(std::move(o));
  return p.wait(std::chrono::seconds(30)) == 0;
}

}  // namespace detail

inline AcousticEcho measure_acoustic_echo(bool aec) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  AcousticEcho result;
  auto rig_ptr = start_pulse_rig();
  PulseRig& rig = *rig_ptr;
  if (!rig.ok()) return {rig.error()};
  rig.use_in_this_process();
  TempDir dir("norvu-echo");
  const std::string far1 = (dir / "far1.wav").string(), far = (dir / "far.wav").string();
  const std::string near = (dir / "near.wav").string();
  if (!detail::run({"/usr/bin/espeak-ng", "-s", "150", "-w", far1,
                    "Thank you for calling customer service, how can I help you with your account today"}) ||
      !detail::run({"/usr/bin/sox", far1, far1, far}) ||
      !detail::run({"/usr/bin/espeak-ng", "-v", "en+f3", "-s", "150", "-w", near,
                    "I would like to change the billing address on my account please"}))
    return {"espeak-ng or sox failed"};
  const double far_s = detail::file_seconds(far), near_s = detail::file_seconds(near);
  if (!rig.load_module("module-loopback", std::string("source=") + PulseRig::kSpeakerSink +
                                              ".monitor sink=" + PulseRig::kMicSink + " latency_msec=40"))
    return {"module-loopback failed"};

  RecapServer server;
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  auto app = std::make_shared<RecordingApp>();
  recap::StartCaptureArgs args;
  args.meeting_id = "echo";
  args.aec_enabled = aec;
  ChildOptions rec;
  rec.argv = {"/usr/bin/parec", std::string("--device=") + PulseRig::kMicSource, "--rate=48000", "--channels=1",
              "--format=s16le", "--raw", "--latency-msec=10"};
  rec.env = rig.env();
  auto parec = std::make_unique<ChildProcess>(std::move(rec));
  const auto parec_start = Clock::now();
  auto started = recap::start_meeting_capture(app, args, server.port(), std::string(64, 'a'));
  if (!started) return {started.error()};
  // Wait until the microphone stream flows.
  auto mic_frames = [&] {
    std::vector<RecapServer::Frame> out;
    for (const auto& c : server.connections())
      if (c.target.rfind("/ws/recap/mic?", 0) == 0)
        for (const auto& f : c.frames)
          if (f.kind == RecapServer::Frame::kBinary) out.push_back(f);
    return out;
  };
  if (!wait_until([&] { return mic_frames().size() > 100; }, 20s)) {
    (void)recap::stop_meeting_capture();
    return {"no microphone audio reached the stream"};
  }
  std::this_thread::sleep_for(500ms);

  auto play = [&](const std::string& sink, const std::string& file) { return rig.play_file(sink, file); };
  const auto t_far = Clock::now();
  { auto p = play(PulseRig::kSpeakerSink, far); p->wait(60s); }
  std::this_thread::sleep_for(300ms);
  const auto t_near = Clock::now();
  { auto p = play(PulseRig::kMicSink, near); p->wait(60s); }
  std::this_thread::sleep_for(300ms);
  const auto t_both = Clock::now();
  {
    auto a = play(PulseRig::kSpeakerSink, far);
    auto b = play(PulseRig::kMicSink, near);
    b->wait(60s);
  }
  std::this_thread::sleep_for(300ms);
  (void)recap::stop_meeting_capture();
  const std::string raw_bytes = parec->out();
  parec.reset();

  const auto frames = mic_frames();
  auto processed_ms = [&](Clock::time_point a, Clock::time_point b) {
    double e = 0;
    std::size_t n = 0;
    for (const auto& f : frames) {
      if (f.at < a || f.at > b) continue;
      for (std::size_t i = 0; i + 1 < f.data.size(); i += 2) {
        const double v = static_cast<std::int16_t>(std::uint16_t(std::uint8_t(f.data[i])) |
                                                   std::uint16_t(std::uint8_t(f.data[i + 1])) << 8);
        e += v * v;
        ++n;
      }
    }
    return n ? e / double(n) : 0.0;
  };
  auto raw_ms = [&](Clock::time_point a, Clock::time_point b) {
    const auto index = [&](Clock::time_point t) {
      return static_cast<std::size_t>(std::max(0.0, std::chrono::duration<double>(t - parec_start).count()) * 48000.0);
    };
    double e = 0;
    std::size_t n = 0;
    for (std::size_t i = index(a); i < index(b) && 2 * i + 1 < raw_bytes.size(); ++i) {
      const double v = static_cast<std::int16_t>(std::uint16_t(std::uint8_t(raw_bytes[2 * i])) |
                                                 std::uint16_t(std::uint8_t(raw_bytes[2 * i + 1])) << 8);
      e += v * v;
      ++n;
    }
    return n ? e / double(n) : 0.0;
  };
  auto at = [](Clock::time_point t, double s) {
    return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  const double echo_in = raw_ms(at(t_far, 2.5), at(t_far, far_s - 0.2));
  const double echo_out = processed_ms(at(t_far, 2.5), at(t_far, far_s - 0.2));
  const double near_alone = raw_ms(at(t_near, 0.2), at(t_near, near_s - 0.2));
  const double near_out = processed_ms(at(t_near, 0.2), at(t_near, near_s - 0.2));
  const double both_out = processed_ms(at(t_both, 0.2), at(t_both, near_s - 0.2));
  if (echo_in <= 0 || near_alone <= 0) return {"no echo or near-end speech reached the microphone"};
  result.erle_db = echo_out > 0 ? 10 * std::log10(echo_in / echo_out) : 99.0;
  result.double_talk_db = both_out > 0 ? 10 * std::log10(both_out / near_alone) : -99.0;
  result.near_only_db = near_out > 0 ? 10 * std::log10(near_out / near_alone) : -99.0;
  return result;
}

}  // namespace norvu::test
