// Faults on the agent's own machine during a call, through the real programs (CallRig with the
// long call page): the sound server killed and started again, the microphone removed and
// brought back, the recordings' disk full, and the desktop program killed. Each test checks
// what the page was told (the capture's and the streams' health records, the hub's frames), what
// the logs say, and what reached the recording and the transcript, and prints one summary block
// "[fault NAME]" with the sequence the page saw and what was lost.
//
// While both sources are down nothing reaches the recording: the mixer writes the microphone
// alone while the system audio is stalled, and nothing while the microphone delivers nothing,
// so the recording is shorter than the call by about the time the microphone was gone, and what
// was played after the recovery lies at the recording's end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>

#include <boost/json.hpp>

#include <algorithm>
#include <functional>
#include <iterator>
#include <iostream>
#include <sstream>
#include <thread>

#include "integration/desktop/call/call_rig.h"
#include "integration/desktop/shell/backend_child.h"
#include "unit/desktop/recap/pipeline/recording_app.h"

namespace norvu::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string text_of(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : v.is_null() ? "null" : json::serialize(v);
}

// One program event the page recorded ("recap-capture-health", "recap-stream-health",
// "backend-restarted"), as "channel state/detail" ("/detail" left out when null).
struct PageEvent {
  std::int64_t at = 0;
  std::string event, channel, state, detail;
  std::string word() const { return detail == "null" ? state : state + "/" + detail; }
};

std::vector<PageEvent> page_events(const json::value& seen, const std::string& event = {}) {
  std::vector<PageEvent> out;
  for (const auto& e : seen.at("events").as_array()) {
    PageEvent p;
    p.at = e.at("at").to_number<std::int64_t>();
    p.event = std::string(e.at("event").as_string());
    if (!event.empty() && p.event != event) continue;
    if (const auto* payload = e.as_object().at("payload").if_object()) {
      if (payload->contains("channel")) p.channel = text_of(payload->at("channel"));
      if (payload->contains("state")) p.state = text_of(payload->at("state"));
      if (payload->contains("detail")) p.detail = text_of(payload->at("detail"));
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> words(const json::value& seen, const std::string& event, const std::string& channel) {
  std::vector<std::string> out;
  for (const auto& e : page_events(seen, event))
    if (e.channel == channel) out.push_back(e.word());
  return out;
}

// The hub's frames other than the transcript: "type channel state/detail".
std::vector<std::string> health_frames(const json::value& seen) {
  std::vector<std::string> out;
  for (const auto& f : seen.at("frames").as_array()) {
    const auto& frame = f.at("frame").as_object();
    if (frame.contains("type") && frame.at("type") == "recap_stream_health")
      out.push_back(text_of(frame.at("channel")) + " " + text_of(frame.at("state")) + "/" +
                    text_of(frame.at("detail")));
  }
  return out;
}

// The final texts of one side ("me" or "other"), joined with "|".
std::string finals(const json::value& seen, const char* source) {
  std::string out;
  for (const auto& f : seen.at("frames").as_array()) {
    const auto& frame = f.at("frame").as_object();
    if (frame.contains("type") && frame.at("type") == "transcription_update" && frame.at("source") == source &&
        frame.at("is_final").as_bool())
      out += text_of(frame.at("text")) + "|";
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// The events in the order the page saw them, times in ms from the first.
std::string event_sequence(const json::value& seen) {
  std::ostringstream out;
  const auto events = page_events(seen);
  const std::int64_t t0 = events.empty() ? 0 : events.front().at;
  for (const auto& e : events) {
    const std::string short_name = e.event == "recap-capture-health"  ? "capture"
                                   : e.event == "recap-stream-health" ? "stream"
                                                                      : e.event;
    out << "\n    +" << (e.at - t0) << "ms " << short_name << " " << e.channel << " " << e.word();
  }
  return out.str();
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A call on the long call page: signed in, the capture started, both sources and both streams
// up and both relays connected to the dictation service.
class LocalFaultCall {
 public:
  explicit LocalFaultCall(CallRigOptions options = {}) : rig_([&] {
    options.page = "long_call.html";
    return options;
  }()) {}

  CallRig& rig() { return rig_; }
  double since_start() const { return std::chrono::duration<double>(Clock::now() - began_).count(); }

  // `before_go` runs once the stage is up, right before the page starts the capture.
  void begin(const std::string& meeting, const std::function<void()>& before_go = {}) {
    ASSERT_NO_FATAL_FAILURE(rig_.start());
    ASSERT_NO_FATAL_FAILURE(rig_.sign_in());
    if (before_go) before_go();
    ASSERT_NO_FATAL_FAILURE(rig_.start_capture(meeting, began_));
    const json::value up = snapshot_until(
        [](const json::value& s) {
          const auto frames = health_frames(s);
          return contains(words(s, "recap-capture-health", "mic"), "ok") &&
                 contains(words(s, "recap-capture-health", "system"), "ok") &&
                 contains(words(s, "recap-stream-health", "mic"), "ok") &&
                 contains(words(s, "recap-stream-health", "system"), "ok") &&
                 std::any_of(frames.begin(), frames.end(), [](auto& f) { return f.rfind("mic ok/", 0) == 0; }) &&
                 std::any_of(frames.begin(), frames.end(), [](auto& f) { return f.rfind("system ok/", 0) == 0; });
        },
        40s);
    ASSERT_TRUE(up.is_object()) << "the call did not come up";
  }

  // The page's view so far, asked again until `done` holds it (or time runs out: null).
  json::value snapshot_until(const std::function<bool(const json::value&)>& done, std::chrono::milliseconds most) {
    const auto end = Clock::now() + rig_.left(most);
    json::value last;
    while (Clock::now() < end) {
      const int n = ++snapshots_;
      if (rig_.control({{"snapshot", n}}) != 204) return nullptr;
      last = rig_.result("snapshot-" + std::to_string(n), 10s);
      if (last.is_object() && done(last)) return last;
      std::this_thread::sleep_for(250ms);
    }
    return nullptr;
  }

  // Plays one sentence into a sink; the times are seconds since the capture began.
  Spoken speak(const char* sink, const char* text) { return rig_.speak(sink, text, began_); }

  // Waits for the final texts of the sides asked for (whatever came, after most), stops the
  // capture and returns the page's "call" record.
  json::value stop(bool want_me, bool want_other, std::chrono::milliseconds most = 30s) {
    snapshot_until(
        [&](const json::value& s) {
          return (!want_me || !finals(s, "me").empty()) && (!want_other || !finals(s, "other").empty());
        },
        most);
    stopped_at_ = since_start();
    EXPECT_EQ(rig_.control({{"stop", true}}), 204);
    return rig_.result("call", 30s);
  }
  double stopped_at() const { return stopped_at_; }

 private:
  CallRig rig_;
  Clock::time_point began_ = Clock::now();
  int snapshots_ = 0;
  double stopped_at_ = 0;
};

// The recording after the stop: a whole WAV whose header sizes match the file.
struct Recording {
  std::vector<std::int16_t> samples;
  double seconds() const { return double(samples.size()) / 48000; }
};

void read_recording(const fs::path& path, Recording& out) {
  ASSERT_TRUE(fs::exists(path)) << path;
  const auto bytes = read_bytes(path);
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "WAVE");
  EXPECT_EQ(le32(bytes, 40), bytes.size() - 44) << "the data size field";
  EXPECT_EQ(le32(bytes, 4), bytes.size() - 8) << "the RIFF size field";
  EXPECT_EQ(le32(bytes, 24), 48000u);
  out.samples = wav_samples(path);
}

// The level in the recording of what was played from..to (seconds of the call), for a
// recording whose end is the call's end (what was lost lies before).
double level_from_the_end(const Recording& r, double call_seconds, double from, double to) {
  const double shift = call_seconds - r.seconds();
  const double span = to - from;
  return rms_between(r.samples, from + 0.25 * span - shift, to - 0.25 * span - shift);
}

double stop_duration(const json::value& call) {
  return double(call.at("stop").at("value").at("duration_ms").to_number<std::int64_t>()) / 1000;
}

// What every call under a fault keeps: the streams to the backend and the page's hub stay up,
// the relays never fail, no sanitizer finding.
void expect_streams_and_hub_untouched(const json::value& call, const std::string& logs) {
  for (const char* channel : {"mic", "system"}) {
    SCOPED_TRACE(channel);
    const auto states = words(call, "recap-stream-health", channel);
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0], "connecting");
    EXPECT_EQ(states[1], "ok");
    for (std::size_t i = 2; i < states.size(); ++i)
      EXPECT_TRUE(std::string(channel) == "system" && (states[i] == "low_audio/quiet source" || states[i] == "ok"))
          << joined(states);
  }
  for (const auto& f : health_frames(call))
    EXPECT_TRUE(f.find(" failed/") == std::string::npos && f.find(" reconnecting/") == std::string::npos) << f;
  EXPECT_EQ(call.at("hub_opens"), json::value(1)) << json::serialize(call.at("hub_events"));
  EXPECT_TRUE(page_events(call, "backend-restarted").empty());
  for (const char* finding : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"})
    EXPECT_EQ(logs.find(finding), std::string::npos) << finding;
}

std::vector<std::string> lines_with(const std::string& logs, const std::vector<std::string>& needles) {
  std::vector<std::string> out;
  std::istringstream in(logs);
  std::string line;
  while (std::getline(in, line))
    for (const auto& n : needles)
      if (line.find(n) != std::string::npos) {
        out.push_back(line);
        break;
      }
  return out;
}

void print_summary(const std::string& name, const json::value& call, const std::string& logs,
                   const std::vector<std::string>& log_needles, const std::string& lost) {
  std::cout << "[fault " << name << "] sound server " << PulseRig::default_server() << "\n  page events:"
            << event_sequence(call) << "\n  hub health frames: " << joined(health_frames(call))
            << "\n  transcript me: " << finals(call, "me") << "\n  transcript other: " << finals(call, "other")
            << "\n  stop: " << json::serialize(call.at("stop")) << "\n  log lines:";
  for (const auto& l : lines_with(logs, log_needles)) std::cout << "\n    " << l;
  std::cout << "\n  lost: " << lost << "\n";
}

TEST(LocalFaults, SoundServerKilledAndRestartedMidCall) {
  LocalFaultCall c;
  ASSERT_NO_FATAL_FAILURE(c.begin("fault-sound-server"));
  auto& rig = c.rig();

  const double killed_at = c.since_start();
  rig.sound().kill_daemon();
  ASSERT_TRUE(rig.sound().restart()) << rig.sound().error();
  const json::value recovered = c.snapshot_until(
      [](const json::value& s) {
        const auto mic = words(s, "recap-capture-health", "mic");
        const auto sys = words(s, "recap-capture-health", "system");
        return contains(mic, "ok/recovered") && std::count(sys.begin(), sys.end(), "ok") >= 2;
      },
      30s);
  const double recovered_by = c.since_start();
  ASSERT_TRUE(recovered.is_object()) << "the sources did not come back";

  // Both sides speak after the restart.
  const auto agent = c.speak(PulseRig::kMicSink, kCallAgentSays);
  std::this_thread::sleep_for(1s);
  const auto customer = c.speak(PulseRig::kSpeakerSink, kCallCustomerSays);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const json::value call = c.stop(true, true);
  ASSERT_TRUE(call.is_object()) << "the page did not end the call";
  const std::string logs = rig.logs();

  // The microphone: a callback stall, rebuilds that may fail while the server is away, then
  // recovered; never failed.
  const auto mic = words(call, "recap-capture-health", "mic");
  SCOPED_TRACE("mic: " + joined(mic));
  ASSERT_GE(mic.size(), 3u);
  EXPECT_EQ(mic.front(), "ok");
  EXPECT_EQ(mic[1], "reconnecting/callback stall");
  EXPECT_EQ(mic.back(), "ok/recovered");
  for (std::size_t i = 2; i + 1 < mic.size(); ++i) EXPECT_EQ(mic[i].rfind("reconnecting/", 0), 0u);
  // The system audio: the loopback's read fails, its restarts may fail while the server is
  // away, then it runs again. The mixer tells of the silence: nothing plays on the computer
  // from the start until the customer speaks, and nothing after it.
  const auto sys = words(call, "recap-capture-health", "system");
  SCOPED_TRACE("system: " + joined(sys));
  for (const auto& w : sys)
    if (w.rfind("stalled", 0) == 0) {
      EXPECT_EQ(w, "stalled/no audio for 500ms");
    }
  const auto stalls = std::count(sys.begin(), sys.end(), "stalled/no audio for 500ms");
  EXPECT_GE(stalls, 1) << "nothing played before the customer spoke";
  EXPECT_LE(stalls, 2) << "once before the customer spoke, once after";
  std::vector<std::string> others;  // the loopback's records, and the mixer's "ok" when the customer spoke
  std::copy_if(sys.begin(), sys.end(), std::back_inserter(others), [](auto& w) { return w.rfind("stalled", 0) != 0; });
  ASSERT_GE(others.size(), 3u);
  EXPECT_EQ(others.front(), "ok");
  EXPECT_EQ(others[1].rfind("reconnecting/wasapi read: ", 0), 0u) << "the first record after the kill";
  EXPECT_EQ(std::count_if(sys.begin(), sys.end(), [](auto& w) { return w.rfind("reconnecting/wasapi read: ", 0) == 0; }), 1)
      << "the loss of the server is told once";
  EXPECT_FALSE(std::any_of(sys.begin(), sys.end(), [](auto& w) { return w.rfind("failed", 0) == 0; }));
  EXPECT_EQ(others.back(), "ok");
  EXPECT_NE(logs.find("[recap wasapi] wasapi read: "), std::string::npos);
  EXPECT_NE(logs.find(" \u2014 reconnecting"), std::string::npos);
  EXPECT_NE(logs.find("[recap mic] callback stall "), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(expect_streams_and_hub_untouched(call, logs));

  // The transcript after the restart.
  EXPECT_NE(finals(call, "me").find("office"), std::string::npos) << finals(call, "me");
  EXPECT_NE(finals(call, "other").find("refund"), std::string::npos) << finals(call, "other");

  // The recording: whole, short of the call by no more than the outage, both voices in it.
  ASSERT_EQ(call.at("stop").at("ok"), json::value(true)) << json::serialize(call.at("stop"));
  const double duration = stop_duration(call);
  Recording wav;
  ASSERT_NO_FATAL_FAILURE(read_recording(rig.recording("fault-sound-server"), wav));
  const double outage = recovered_by - killed_at;
  EXPECT_LT(wav.seconds(), duration + 1.0);
  EXPECT_GT(wav.seconds(), duration - outage - 1.0) << "more than the outage was lost";
  const double agent_level = level_from_the_end(wav, duration, agent.from, agent.to);
  const double customer_level = level_from_the_end(wav, duration, customer.from, customer.to);
  EXPECT_GT(agent_level, 300) << "the microphone's voice after the restart is missing";
  EXPECT_GT(customer_level, 300) << "the speakers' voice after the restart is missing";

  std::ostringstream lost;
  lost << "recording " << wav.seconds() << " s of a " << duration << " s call: " << duration - wav.seconds()
       << " s missing (sound server down from " << killed_at << " s, both sources back by " << recovered_by
       << " s); after the restart agent rms " << agent_level << ", customer rms " << customer_level;
  print_summary("sound-server-restart", call, logs,
                {"[recap mic]", "[recap wasapi]", "[recap] mic stream error", "[recap mixer] final"}, lost.str());
}

TEST(LocalFaults, MicrophoneRemovedAndBroughtBackMidCall) {
  LocalFaultCall c;
  ASSERT_NO_FATAL_FAILURE(c.begin("fault-microphone"));
  auto& rig = c.rig();

  const double removed_at = c.since_start();
  ASSERT_TRUE(rig.sound().unload_mic()) << rig.sound().last_pactl_error();
  // Brought back once a rebuild has found it missing.
  const json::value missing = c.snapshot_until(
      [](const json::value& s) { return words(s, "recap-capture-health", "mic").size() >= 3; }, 20s);
  ASSERT_TRUE(missing.is_object()) << "no rebuild was tried";
  ASSERT_TRUE(rig.sound().reload_mic()) << rig.sound().last_pactl_error();
  const json::value recovered = c.snapshot_until(
      [](const json::value& s) { return contains(words(s, "recap-capture-health", "mic"), "ok/recovered"); }, 20s);
  const double recovered_by = c.since_start();
  ASSERT_TRUE(recovered.is_object()) << "the microphone did not come back";

  const auto agent = c.speak(PulseRig::kMicSink, kCallAgentSays);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const json::value call = c.stop(true, false);
  ASSERT_TRUE(call.is_object()) << "the page did not end the call";
  const std::string logs = rig.logs();

  const auto mic = words(call, "recap-capture-health", "mic");
  SCOPED_TRACE("mic: " + joined(mic));
  ASSERT_GE(mic.size(), 4u);
  EXPECT_EQ(mic[0], "ok");
  EXPECT_EQ(mic[1], "reconnecting/callback stall");
  // With the virtual microphone gone the default source is a monitor, which is no microphone.
  for (std::size_t i = 2; i + 1 < mic.size(); ++i) EXPECT_EQ(mic[i], "reconnecting/no default input device");
  EXPECT_EQ(mic.back(), "ok/recovered");
  // The system audio ran on, with nothing playing on the computer: its start, then the mixer's
  // stall half a second later, and nothing else.
  EXPECT_EQ(words(call, "recap-capture-health", "system"), (std::vector<std::string>{"ok", "stalled/no audio for 500ms"}));
  EXPECT_NE(logs.find("[recap mic] callback stall "), std::string::npos);
  EXPECT_NE(logs.find("[recap mic] rebuild failed: no default input device"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(expect_streams_and_hub_untouched(call, logs));
  EXPECT_NE(finals(call, "me").find("office"), std::string::npos) << finals(call, "me");

  ASSERT_EQ(call.at("stop").at("ok"), json::value(true)) << json::serialize(call.at("stop"));
  const double duration = stop_duration(call);
  Recording wav;
  ASSERT_NO_FATAL_FAILURE(read_recording(rig.recording("fault-microphone"), wav));
  const double outage = recovered_by - removed_at;
  EXPECT_LT(wav.seconds(), duration + 1.0);
  EXPECT_GT(wav.seconds(), duration - outage - 1.0) << "more than the outage was lost";
  const double agent_level = level_from_the_end(wav, duration, agent.from, agent.to);
  EXPECT_GT(agent_level, 300) << "the microphone's voice after it came back is missing";

  std::ostringstream lost;
  lost << "recording " << wav.seconds() << " s of a " << duration << " s call: " << duration - wav.seconds()
       << " s missing (microphone removed at " << removed_at << " s, back by " << recovered_by
       << " s); after it came back agent rms " << agent_level;
  print_summary("microphone-removed", call, logs, {"[recap mic]", "[recap] mic stream error", "[recap mixer] final"},
                lost.str());
}

// The recordings folder is a small file system of its own, mounted in a mount namespace of the
// program's (and so of its backend's); the test reads it through the program's root.
TEST(LocalFaults, DiskFullWhileRecording) {
  constexpr const char* kMeeting = "fault-disk-full";
  {
    TempDir probe("norvu-mount-probe");
    ChildOptions o;
    o.argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$0\"",
              probe.path().string()};
    ChildProcess p(o);
    if (p.wait(10s) != std::optional<int>(0))
      GTEST_SKIP() << "no private mount namespace with a tmpfs here: " << p.err();
  }
  CallRigOptions options;
  // 256 KiB: about 2.7 s of the recording.
  options.program_prefix = {
      "/usr/bin/unshare", "-m", "/bin/sh", "-c",
      "d=\"$APPDATA/com.norvu.phone/recordings\" && mkdir -p \"$d\" && "
      "mount -t tmpfs -o size=256k tmpfs \"$d\" && exec \"$@\"",
      "sh"};
  LocalFaultCall c(options);
  auto& rig = c.rig();
  std::unique_ptr<ChildProcess> tone;
  ASSERT_NO_FATAL_FAILURE(c.begin(kMeeting, [&] { tone = rig.sound().play_tone(PulseRig::kMicSink, 440, 60, 0.3); }));
  ASSERT_TRUE(tone);
  const fs::path file = fs::path("/proc") / std::to_string(rig.program().pid()) / "root" /
                        rig.recording(kMeeting).relative_path();
  ASSERT_TRUE(wait_until(
      [&] {
        struct statvfs st {};
        return ::statvfs(file.parent_path().c_str(), &st) == 0 && st.f_bavail == 0;
      },
      rig.left(20s)))
      << "the recordings' file system did not fill up";
  // A moment of the call with the disk full; the program goes on and tells nothing of it.
  const json::value during = c.snapshot_until([](const json::value&) { return true; }, 10s);
  ASSERT_TRUE(during.is_object());
  EXPECT_TRUE(rig.program().running());
  const json::value call = c.stop(false, false, 1s);
  ASSERT_TRUE(call.is_object()) << "the page did not end the call";
  const std::string logs = rig.logs();

  EXPECT_EQ(call.at("status").at("value").at("recording"), json::value(true)) << "the call ran on";
  EXPECT_EQ(json::serialize(call.at("stop")), R"({"ok":false,"error":"mixer: wav write: No space left on device"})");
  for (const auto& e : page_events(call, "recap-capture-health"))
    EXPECT_EQ(e.detail.find("wav"), std::string::npos) << e.word();
  EXPECT_EQ(words(call, "recap-capture-health", "mic"), std::vector<std::string>{"ok"});
  ASSERT_NO_FATAL_FAILURE(expect_streams_and_hub_untouched(call, logs));

  // What was written is a whole recording: the header counts what the file holds.
  Recording wav;
  ASSERT_NO_FATAL_FAILURE(read_recording(file, wav));
  EXPECT_GT(wav.seconds(), 2.0);
  EXPECT_LE(wav.samples.size() * 2 + 44, 256u * 1024);
  const double tone_level = rms_between(wav.samples, wav.seconds() - 1.0, wav.seconds() - 0.1);
  EXPECT_GT(tone_level, 300) << "the microphone's tone is missing from what was written";

  // The program is whole: closing it ends it and its backend normally.
  ASSERT_NO_FATAL_FAILURE(rig.close_program());
  std::ostringstream lost;
  lost << "everything after the first " << wav.seconds() << " s (the file system's room) of a "
       << c.stopped_at() << " s call; the part written reads whole (tone rms " << tone_level << ")";
  print_summary("disk-full", call, logs, {"[recap mixer]"}, lost.str());
}

TEST(LocalFaults, DesktopProgramKilledMidCall) {
  constexpr const char* kMeeting = "fault-program-killed";
  LocalFaultCall c;
  auto& rig = c.rig();
  std::unique_ptr<ChildProcess> tone;
  ASSERT_NO_FATAL_FAILURE(c.begin(kMeeting, [&] { tone = rig.sound().play_tone(PulseRig::kMicSink, 440, 60, 0.3); }));
  ASSERT_TRUE(tone);
  const fs::path file = rig.recording(kMeeting);
  // Once the header counts samples (it follows the recording twice a second), 3 s of call.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto b = read_bytes(file);
        return b.size() >= 44 && le32(b, 40) > 0;
      },
      rig.left(15s)));
  std::this_thread::sleep_for(3s);
  const json::value before = c.snapshot_until([](const json::value&) { return true; }, 10s);
  ASSERT_TRUE(before.is_object());
  const auto backend = rig.backend_pid();
  ASSERT_TRUE(backend);
  const double killed_at = c.since_start();
  rig.program().signal(SIGKILL);
  ASSERT_TRUE(rig.program().wait(rig.left(10s)).has_value());

  // The backend goes with the program that started it.
  EXPECT_TRUE(wait_until([&] { return process_gone(*backend); }, rig.left(10s))) << "the backend outlived the program";
  EXPECT_TRUE(wait_until([&] { return !port_accepts(kCallBackendPort); }, rig.left(10s)));

  // The recording reads up to its last committed sample.
  ASSERT_TRUE(fs::exists(file));
  const auto bytes = read_bytes(file);
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  const std::uint32_t data = le32(bytes, 40);
  EXPECT_EQ(le32(bytes, 4), data + 36);
  EXPECT_LE(data + 44u, bytes.size()) << "the header counts more than the file holds";
  const double seconds = double(data) / 96000;
  ChildOptions stat;
  stat.argv = {"/usr/bin/sox", file.string(), "-n", "stat"};
  ChildProcess sox(stat);
  EXPECT_EQ(sox.wait(10s), std::optional<int>(0)) << sox.err();
  const double lost = killed_at - seconds;
  EXPECT_LE(lost, 1.0) << "recorded " << seconds << " s of " << killed_at << " s";
  const auto samples = wav_samples(file);
  const double tone_level = rms_between(samples, seconds - 1.0, seconds - 0.1);
  EXPECT_GT(tone_level, 300);

  std::ostringstream what;
  what << "the recording's header counts " << seconds << " s of " << killed_at << " s of call: " << lost
       << " s at the end (the file holds " << double(bytes.size() - 44) / 96000 << " s of samples); "
       << "the backend " << (process_gone(*backend) ? "ended with the program" : "still runs");
  std::cout << "[fault program-killed] page events before the kill:" << event_sequence(before)
            << "\n  hub health frames: " << joined(health_frames(before)) << "\n  lost: " << what.str() << "\n";
}

}  // namespace
}  // namespace norvu::test
