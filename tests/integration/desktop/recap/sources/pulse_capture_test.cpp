// The microphone and loopback capture against a private PulseAudio daemon (see
// support/pulse_rig.h): known tones in, chunks out, devices and the daemon taken away.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <pulse/stream.h>

#include "platform/pulse/pulse_loop.h"
#include "platform/pulse/pulse_mic.h"
#include "recap/sources/loopback.h"
#include "recap/sources/mic.h"
#include "support/pulse_rig.h"
#include "support/test_env.h"
#include "unit/desktop/recap/sources/capture_fakes.h"

namespace norvu::recap {
namespace {

using norvu::test::PulseRig;
using testing::LogLines;
using testing::RecordingApp;
using namespace std::chrono_literals;

// Everything a channel has delivered so far.
struct Captured {
  std::vector<std::int16_t> samples;
  std::vector<std::size_t> chunk_sizes;
};
Captured drain(Receiver<AudioChunk>& rx) {
  Captured out;
  if (!rx) return out;
  AudioChunk chunk;
  while (rx.try_recv(chunk) == RecvStatus::kValue) {
    out.chunk_sizes.push_back(chunk.size());
    out.samples.insert(out.samples.end(), chunk.begin(), chunk.end());
  }
  return out;
}

int peak(const std::vector<std::int16_t>& s) {
  int p = 0;
  for (auto v : s) p = std::max(p, std::abs(static_cast<int>(v)));
  return p;
}

// The amplitude of the `hz` component over the loud stretch of `s` (Goertzel).
double tone_amplitude(const std::vector<std::int16_t>& s, double hz, double rate = 48000) {
  std::size_t first = s.size(), last = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::abs(static_cast<int>(s[i])) > 2000) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first >= last) return 0;
  const double w = 2 * std::numbers::pi * hz / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = first; i <= last; ++i) {
    const double s0 = s[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(last - first + 1);
}

// Plays to the end (bounded).
void play(std::unique_ptr<norvu::test::ChildProcess> player) {
  ASSERT_TRUE(player);
  ASSERT_EQ(player->wait(20s), 0) << player->err();
}

// A playback stream of this process into one sink, connected corked with a 440 Hz tone
// written ahead (as much as the server takes, about two seconds), then corked and uncorked at
// will: a paused player.
class CorkedPlayer {
 public:
  explicit CorkedPlayer(const std::string& sink) {
    auto connected = platform::PulseConnection::connect("corked player", 3s);
    if (!connected) return;
    connection_ = std::move(*connected.value);
    platform::PulseLock lock(connection_->loop());
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
    stream_ = pa_stream_new(connection_->context(), "corked player", &spec, nullptr);
    if (!stream_) return;
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* loop) { static_cast<platform::PulseMainLoop*>(loop)->signal(); },
        &connection_->loop());
    if (pa_stream_connect_playback(stream_, sink.c_str(), nullptr, PA_STREAM_START_CORKED, nullptr, nullptr) < 0)
      return;
    const auto settled = [&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; };
    if (!connection_->loop().wait_until(settled, 3s) || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    const std::size_t bytes = pa_stream_writable_size(stream_);
    std::vector<std::int16_t> tone(bytes / 2);
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * 440 * double(i) / 48000));
    ready_ = !tone.empty() &&
             pa_stream_write(stream_, tone.data(), tone.size() * 2, nullptr, 0, PA_SEEK_RELATIVE) == 0;
  }
  ~CorkedPlayer() {
    if (!stream_) return;
    platform::PulseLock lock(connection_->loop());
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  bool ready() const { return ready_; }
  bool cork(bool paused) {
    platform::PulseLock lock(connection_->loop());
    pa_operation* op = pa_stream_cork(stream_, paused ? 1 : 0, nullptr, nullptr);
    if (!op) return false;
    const bool done = connection_->wait_operation(op, 3s);
    pa_operation_unref(op);
    return done;
  }

 private:
  std::unique_ptr<platform::PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
};

// What each channel receives while the players play: from a settled start to a short tail.
struct Heard {
  Captured mic, sys;
};

struct Session {
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  LogLines log;
  Receiver<AudioChunk> mic_rx, sys_rx;
  std::optional<MicCapture> mic;
  std::optional<LoopbackCapture> loopback;
  std::string mic_error, loopback_error;

  void start(std::optional<std::string> label = std::nullopt, bool with_mic = true, bool with_loopback = true) {
    if (with_mic) {
      auto [tx, rx] = make_channel<AudioChunk>();
      mic_rx = std::move(rx);
      auto r = start_mic_thread(48000, tx, app, std::move(label),
                                MicDeps{pulse_mic_source(log.sink()), &system_capture_clock(), log.sink()});
      if (r) mic.emplace(std::move(r).value());
      else mic_error = r.error();
    }
    if (with_loopback) {
      auto [tx, rx] = make_channel<AudioChunk>();
      sys_rx = std::move(rx);
      auto r = start_loopback_thread(48000, tx, app,
                                     LoopbackDeps{pulse_loopback_source(), &system_capture_clock(), log.sink()});
      if (r) loopback.emplace(std::move(r).value());
      else loopback_error = r.error();
    }
  }
  Heard during(std::vector<std::unique_ptr<norvu::test::ChildProcess>> players) {
    std::this_thread::sleep_for(300ms);
    drain(mic_rx);
    drain(sys_rx);
    for (auto& p : players) play(std::move(p));
    std::this_thread::sleep_for(300ms);
    return {drain(mic_rx), drain(sys_rx)};
  }
  Heard during(std::unique_ptr<norvu::test::ChildProcess> player) {
    std::vector<std::unique_ptr<norvu::test::ChildProcess>> players;
    players.push_back(std::move(player));
    return during(std::move(players));
  }
  std::vector<std::string> states(const std::string& channel) const {
    std::vector<std::string> out;
    for (const auto& e : app->events())
      if (e.channel() == channel) out.push_back(e.state() + (e.detail() ? "/" + *e.detail() : ""));
    return out;
  }
  bool wait_event(const std::string& channel, const std::string& state, std::optional<std::string> detail,
                  std::chrono::milliseconds timeout, std::size_t nth = 1) const {
    return norvu::test::wait_until(
        [&] {
          std::size_t seen = 0;
          for (const auto& e : app->events())
            if (e.channel() == channel && e.state() == state && (!detail || e.detail() == detail)) ++seen;
          return seen >= nth;
        },
        timeout);
  }
  // Stops both; each must end well within its bound.
  void stop() {
    const auto t0 = std::chrono::steady_clock::now();
    if (mic) mic->stop();
    const auto t1 = std::chrono::steady_clock::now();
    if (loopback) loopback->stop();
    const auto t2 = std::chrono::steady_clock::now();
    EXPECT_LT(t1 - t0, 5s) << "microphone stop hung";
    EXPECT_LT(t2 - t1, 5s) << "loopback stop hung";
    if (mic) {
      EXPECT_TRUE(mic_rx.senders_gone());
    }
    if (loopback) {
      EXPECT_TRUE(sys_rx.senders_gone());
    }
  }
};

// Each test runs its own daemon.
class PulseCapture : public ::testing::Test {
 protected:
  void start_rig(PulseRig::Options options = {}) {
    rig_ = std::make_unique<PulseRig>(std::move(options));
    ASSERT_TRUE(rig_->ok()) << rig_->error();
    rig_->use_in_this_process();
  }
  // A rig of the default options and the loopback alone on it, running ("ok").
  void start_loopback_alone(Session& s) {
    ASSERT_NO_FATAL_FAILURE(start_rig());
    s.start(std::nullopt, false, true);
    ASSERT_TRUE(s.loopback) << s.loopback_error;
    ASSERT_TRUE(s.wait_event("system", "ok", std::nullopt, 2s));
  }
  std::unique_ptr<PulseRig> rig_;
};

TEST_F(PulseCapture, EachToneArrivesOnItsOwnChannelOnly) {
  ASSERT_NO_FATAL_FAILURE(start_rig());
  PulseRig& rig = *rig_;
  Session s;
  s.start();
  ASSERT_TRUE(s.mic) << s.mic_error;
  ASSERT_TRUE(s.loopback) << s.loopback_error;
  // Each thread reports "ok" right after its init result.
  ASSERT_TRUE(s.wait_event("mic", "ok", std::nullopt, 2s));
  ASSERT_TRUE(s.wait_event("system", "ok", std::nullopt, 2s));
  EXPECT_EQ(s.states("mic"), std::vector<std::string>{"ok"});
  EXPECT_EQ(s.states("system"), std::vector<std::string>{"ok"});

  const Heard speakers = s.during(rig.play_tone(PulseRig::kSpeakerSink, 440, 1.0));
  EXPECT_GT(tone_amplitude(speakers.sys.samples, 440), 8000) << "peak " << peak(speakers.sys.samples);
  EXPECT_LT(tone_amplitude(speakers.sys.samples, 1000), 1000);
  EXPECT_LT(peak(speakers.mic.samples), 100);
  EXPECT_GT(speakers.mic.samples.size(), 48000u) << "the silent microphone still delivers";

  const Heard microphone = s.during(rig.play_tone(PulseRig::kMicSink, 1000, 1.0));
  EXPECT_GT(tone_amplitude(microphone.mic.samples, 1000), 8000) << "peak " << peak(microphone.mic.samples);
  EXPECT_LT(tone_amplitude(microphone.mic.samples, 440), 1000);
  EXPECT_LT(peak(microphone.sys.samples), 100);

  // Chunks of 10 ms at 48000 Hz: the buffer size asked of the server.
  for (const Captured* c : {&microphone.mic, &speakers.sys}) {
    ASSERT_FALSE(c->chunk_sizes.empty());
    EXPECT_EQ(std::count(c->chunk_sizes.begin(), c->chunk_sizes.end(), 480u),
              static_cast<std::ptrdiff_t>(c->chunk_sizes.size()));
  }
  s.stop();
  EXPECT_EQ(s.app->events().size(), 2u) << "a clean stop sends nothing";
}

TEST_F(PulseCapture, OtherRatesAndFormatsArriveAs48kMono) {
  PulseRig::Options options;
  options.speaker_rate = 44100;
  options.speaker_format = "s24le";
  options.mic_rate = 44100;
  options.mic_channels = 2;
  options.mic_format = "s16le";
  ASSERT_NO_FATAL_FAILURE(start_rig(options));
  PulseRig& rig = *rig_;
  Session s;
  s.start();
  ASSERT_TRUE(s.mic) << s.mic_error;
  ASSERT_TRUE(s.loopback) << s.loopback_error;
  std::vector<std::unique_ptr<norvu::test::ChildProcess>> players;
  players.push_back(rig.play_tone(PulseRig::kSpeakerSink, 440, 1.0));
  players.push_back(rig.play_tone(PulseRig::kMicSink, 1000, 1.0));
  const auto [mic, sys] = s.during(std::move(players));
  EXPECT_GT(tone_amplitude(sys.samples, 440), 8000);
  EXPECT_GT(tone_amplitude(mic.samples, 1000), 8000);
  // 441 frames at 44100 Hz give 480 samples.
  for (const Captured* c : {&mic, &sys}) {
    ASSERT_FALSE(c->chunk_sizes.empty());
    EXPECT_EQ(std::count(c->chunk_sizes.begin(), c->chunk_sizes.end(), 480u),
              static_cast<std::ptrdiff_t>(c->chunk_sizes.size()));
  }
  s.stop();
}

TEST_F(PulseCapture, MicrophoneFormatsThatAreNotCaptured) {
  if (PulseRig::default_server() == "pipewire") {
    GTEST_SKIP() << "PipeWire's pulse server offers every source as float32le";
  }
  struct Case {
    const char* format;
    const char* error;
  };
  const Case cases[] = {{"s32le", "unsupported sample format: I32"}, {"u8", "unsupported sample format: U8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    PulseRig::Options options;
    options.mic_format = c.format;
    ASSERT_NO_FATAL_FAILURE(start_rig(options));
    Session s;
    s.start(std::nullopt, true, false);
    EXPECT_EQ(s.mic_error, c.error);
    EXPECT_TRUE(s.app->events().empty());
  }
}

TEST_F(PulseCapture, LabelsChooseTheDeviceByDescription) {
  ASSERT_NO_FATAL_FAILURE(start_rig());
  PulseRig& rig = *rig_;
  // A second input device that hears the speakers.
  ASSERT_TRUE(rig.load_module("module-remap-source",
                              std::string("source_name=desk_mic master=") + PulseRig::kSpeakerSink +
                                  ".monitor source_properties='device.description=\"Desk Mic\"'"))
      << rig.last_pactl_error() << rig.daemon_log();
  struct Case {
    const char* label;
    bool hears_speakers;
    bool fallback_line;
  };
  const Case cases[] = {
      {" \tDesk Mic\u3000", true, false},        // trimmed of Unicode white space
      {"desk mic", false, true},                 // case-sensitive
      {"Monitor of Speakers", false, true},      // monitors are not input devices
      {"   ", false, false},                     // blanks only: no label
      {"Virtual Microphone", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Session s;
    s.start(std::string(c.label), true, false);
    ASSERT_TRUE(s.mic) << s.mic_error;
    const bool fell_back = s.log.contains("not found \u2014 falling back to default");
    EXPECT_EQ(fell_back, c.fallback_line);
    if (c.fallback_line) {
      EXPECT_TRUE(s.log.contains("[recap mic] requested device '" + norvu::platform::trim_unicode_space(c.label) +
                                 "' not found \u2014 falling back to default"));
    }
    const Captured mic = s.during(rig.play_tone(PulseRig::kSpeakerSink, 440, 0.6)).mic;
    if (c.hears_speakers) {
      EXPECT_GT(tone_amplitude(mic.samples, 440), 8000);
    } else {
      EXPECT_LT(peak(mic.samples), 100);
    }
    s.stop();
  }
}

TEST_F(PulseCapture, MicrophoneRemovedAndBroughtBackRecovers) {
  ASSERT_NO_FATAL_FAILURE(start_rig());
  PulseRig& rig = *rig_;
  Session s;
  s.start(std::nullopt, true, false);
  ASSERT_TRUE(s.mic) << s.mic_error;
  ASSERT_TRUE(rig.unload_mic()) << rig.last_pactl_error();
  ASSERT_TRUE(s.wait_event("mic", "reconnecting", "callback stall", 10s));
  // The default source is now a sink's monitor, which is no input device.
  ASSERT_TRUE(s.wait_event("mic", "reconnecting", "no default input device", 10s));
  ASSERT_TRUE(rig.reload_mic()) << rig.last_pactl_error();
  ASSERT_TRUE(s.wait_event("mic", "ok", "recovered", 10s)) << ::testing::PrintToString(s.states("mic"));
  EXPECT_TRUE(s.log.contains("[recap] mic stream error: The requested device is no longer available. For "
                             "example, it has been unplugged."));
  EXPECT_TRUE(s.log.contains("[recap mic] callback stall "));
  EXPECT_TRUE(s.log.contains("[recap mic] rebuild failed: no default input device"));

  EXPECT_GT(tone_amplitude(s.during(rig.play_tone(PulseRig::kMicSink, 1000, 0.6)).mic.samples, 1000), 8000)
      << "audio flows again";
  s.stop();
}

TEST_F(PulseCapture, MicrophoneGoneForGoodFails) {
  ASSERT_NO_FATAL_FAILURE(start_rig());
  PulseRig& rig = *rig_;
  Session s;
  s.start();
  ASSERT_TRUE(s.mic) << s.mic_error;
  ASSERT_TRUE(rig.unload_mic());
  ASSERT_TRUE(s.wait_event("mic", "failed", "3 mic stalls in 60s", 20s)) << ::testing::PrintToString(s.states("mic"));
  EXPECT_EQ(s.states("mic"),
            (std::vector<std::string>{"ok", "reconnecting/callback stall", "reconnecting/no default input device",
                                      "reconnecting/no default input device", "reconnecting/no default input device",
                                      "failed/3 mic stalls in 60s"}));
  // The system audio goes on.
  EXPECT_GT(tone_amplitude(s.during(rig.play_tone(PulseRig::kSpeakerSink, 440, 0.5)).sys.samples, 440), 8000);
  EXPECT_EQ(s.states("system"), std::vector<std::string>{"ok"});
  s.stop();
}

TEST_F(PulseCapture, DaemonKilledMidCaptureReconnectsAndStopsCleanly) {
  ASSERT_NO_FATAL_FAILURE(start_rig());
  PulseRig& rig = *rig_;
  Session s;
  s.start();
  ASSERT_TRUE(s.mic && s.loopback) << s.mic_error << s.loopback_error;
  rig.kill_daemon();
  ASSERT_TRUE(s.wait_event("system", "reconnecting", "wasapi read: Connection terminated", 5s))
      << ::testing::PrintToString(s.states("system"));
  ASSERT_TRUE(s.wait_event("system", "failed", "repeated WASAPI build failures", 15s))
      << ::testing::PrintToString(s.states("system"));
  EXPECT_EQ(s.states("system"),
            (std::vector<std::string>{"ok", "reconnecting/wasapi read: Connection terminated",
                                      "reconnecting/default render device: Connection refused",
                                      "reconnecting/default render device: Connection refused",
                                      "reconnecting/default render device: Connection refused",
                                      "failed/repeated WASAPI build failures"}));
  EXPECT_TRUE(s.log.contains("[recap wasapi] wasapi read: Connection terminated \u2014 reconnecting"));
  EXPECT_TRUE(s.wait_event("mic", "reconnecting", "callback stall", 5s));
  EXPECT_TRUE(s.log.contains("[recap] mic stream error: A backend-specific error has occurred: "));
  s.stop();
}

TEST_F(PulseCapture, DaemonRestartedMidCaptureRecovers) {
  ASSERT_NO_FATAL_FAILURE(start_rig());
  PulseRig& rig = *rig_;
  Session s;
  s.start();
  ASSERT_TRUE(s.mic && s.loopback) << s.mic_error << s.loopback_error;
  rig.kill_daemon();
  ASSERT_TRUE(s.wait_event("system", "reconnecting", std::nullopt, 5s));
  ASSERT_TRUE(rig.restart()) << rig.error();
  ASSERT_TRUE(s.wait_event("system", "ok", std::nullopt, 10s, 2)) << ::testing::PrintToString(s.states("system"));
  ASSERT_TRUE(s.wait_event("mic", "ok", "recovered", 10s)) << ::testing::PrintToString(s.states("mic"));
  std::vector<std::unique_ptr<norvu::test::ChildProcess>> players;
  players.push_back(rig.play_tone(PulseRig::kSpeakerSink, 440, 0.6));
  players.push_back(rig.play_tone(PulseRig::kMicSink, 1000, 0.6));
  const Heard heard = s.during(std::move(players));
  EXPECT_GT(tone_amplitude(heard.sys.samples, 440), 8000);
  EXPECT_GT(tone_amplitude(heard.mic.samples, 1000), 8000);
  s.stop();
}

TEST_F(PulseCapture, SpeakersRemovedMoveTheLoopbackToTheNewDefault) {
  ASSERT_NO_FATAL_FAILURE(start_rig());
  PulseRig& rig = *rig_;
  Session s;
  s.start(std::nullopt, false, true);
  ASSERT_TRUE(s.loopback) << s.loopback_error;
  const auto speakers = rig.find_module(std::string("sink_name=") + PulseRig::kSpeakerSink);
  ASSERT_TRUE(speakers);
  ASSERT_TRUE(rig.unload_module(*speakers));
  ASSERT_TRUE(s.wait_event("system", "ok", std::nullopt, 10s, 2)) << ::testing::PrintToString(s.states("system"));
  EXPECT_EQ(s.states("system"), (std::vector<std::string>{"ok", "reconnecting/wasapi read: Entity killed", "ok"}));
  // The server's new default sink is the one left; its audio is captured now.
  EXPECT_GT(tone_amplitude(s.during(rig.play_tone(PulseRig::kMicSink, 1000, 0.6)).sys.samples, 1000), 8000);
  s.stop();
}

TEST_F(PulseCapture, ASuspendedSinkPausesTheLoopbackWithoutRecords) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(start_loopback_alone(s));
  PulseRig& rig = *rig_;
  ASSERT_TRUE(rig.pactl({"suspend-sink", PulseRig::kSpeakerSink, "1"}));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(rig.pactl({"suspend-sink", PulseRig::kSpeakerSink, "0"}));
  EXPECT_GT(tone_amplitude(s.during(rig.play_tone(PulseRig::kSpeakerSink, 440, 0.6)).sys.samples, 440), 8000);
  EXPECT_EQ(s.states("system"), std::vector<std::string>{"ok"});
  s.stop();
}

TEST_F(PulseCapture, NoChunksWhileNothingPlaysAndChunksFromTheMomentAStreamPlays) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(start_loopback_alone(s));
  PulseRig& rig = *rig_;
  // Nothing plays: the speakers' monitor renders silence, but no chunk comes.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(drain(s.sys_rx).chunk_sizes.empty());

  // A stream that plays silence plays all the same.
  auto silence = rig.play_tone(PulseRig::kSpeakerSink, 440, 1.0, 0.0);
  ASSERT_NO_FATAL_FAILURE(play(std::move(silence)));
  const Captured quiet = drain(s.sys_rx);
  EXPECT_GT(quiet.samples.size(), 24000u) << "half of the second of silence played";
  EXPECT_LT(peak(quiet.samples), 100);
  for (auto n : quiet.chunk_sizes) EXPECT_EQ(n, 480u);

  // Its stream has gone: after the end of its audio, nothing again.
  std::this_thread::sleep_for(500ms);
  drain(s.sys_rx);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(drain(s.sys_rx).chunk_sizes.empty());

  // What plays into another sink is not the default sink's output.
  ASSERT_NO_FATAL_FAILURE(play(rig.play_tone(PulseRig::kMicSink, 1000, 0.6)));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(drain(s.sys_rx).chunk_sizes.empty());

  // A tone into the speakers arrives whole.
  ASSERT_NO_FATAL_FAILURE(play(rig.play_tone(PulseRig::kSpeakerSink, 440, 1.0)));
  std::this_thread::sleep_for(300ms);
  const Captured tone = drain(s.sys_rx);
  EXPECT_GT(tone_amplitude(tone.samples, 440), 8000) << "peak " << peak(tone.samples);
  EXPECT_GT(tone.samples.size(), 40000u);
  // The quiet stretches were no fault of the capture.
  EXPECT_EQ(s.states("system"), std::vector<std::string>{"ok"});
  EXPECT_FALSE(s.log.contains("[recap wasapi]"));
  s.stop();
}

TEST_F(PulseCapture, ACorkedStreamIsNoPlayback) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(start_loopback_alone(s));
  CorkedPlayer player(PulseRig::kSpeakerSink);
  ASSERT_TRUE(player.ready());
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(drain(s.sys_rx).chunk_sizes.empty()) << "the paused player plays nothing";

  ASSERT_TRUE(player.cork(false));
  std::this_thread::sleep_for(1s);
  const Captured playing = drain(s.sys_rx);
  EXPECT_GT(tone_amplitude(playing.samples, 440), 8000) << "peak " << peak(playing.samples);

  ASSERT_TRUE(player.cork(true));
  std::this_thread::sleep_for(300ms);
  drain(s.sys_rx);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(drain(s.sys_rx).chunk_sizes.empty()) << "paused again";
  EXPECT_EQ(s.states("system"), std::vector<std::string>{"ok"});
  s.stop();
}

TEST_F(PulseCapture, StartFailuresWithoutAServerOrAMicrophone) {
  {
    norvu::test::TempDir dir("norvu-nopulse");
    norvu::test::ScopedEnv pulse_server("PULSE_SERVER", ("unix:" + (dir / "none").string()).c_str());
    Session s;
    s.start();
    EXPECT_EQ(s.mic_error, "no default input device");
    EXPECT_EQ(s.loopback_error, "default render device: Connection refused");
    EXPECT_TRUE(s.app->events().empty());
  }
  PulseRig::Options options;
  options.virtual_mic = false;
  ASSERT_NO_FATAL_FAILURE(start_rig(options));
  Session s;
  s.start();
  EXPECT_EQ(s.mic_error, "no default input device") << "the default source is a monitor";
  ASSERT_TRUE(s.loopback) << s.loopback_error;
  s.stop();
}

TEST_F(PulseCapture, SpeechIntoTheSpeakersReachesTheSystemChannel) {
  ASSERT_NO_FATAL_FAILURE(start_rig());
  PulseRig& rig = *rig_;
  Session s;
  s.start(std::nullopt, false, true);
  ASSERT_TRUE(s.loopback) << s.loopback_error;
  const Captured sys = s.during(rig.play_speech(PulseRig::kSpeakerSink, "Hello, this is a test call.")).sys;
  EXPECT_GT(peak(sys.samples), 3000);
  EXPECT_GT(sys.samples.size(), 48000u);
  s.stop();
}

}  // namespace
}  // namespace norvu::recap
