// Faults on the backend's side of a call, through the real programs (see call_rig.h): the
// backend killed mid-call, and the dictation service dropping its connections, closing them,
// refusing new ones for a while and going quiet.
//
// The page (pages/long_call.html) keeps "/ws" open and records every hub frame and program
// event; the test takes snapshots of that record while it drives the fault, then stops the call
// and checks the recording. Each test prints one "[fault NAME]" block: what the page saw in
// order, the log lines that tell the story, and what was lost.
//
// Two of these wait for the program's own long times, each in one test only: the watchdog's
// checks (first after 45 s, then every 15 s, four failures before a restart) and the relay's
// 120 s without texts. Nothing here shortens them.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <algorithm>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "integration/desktop/call/call_rig.h"
#include "unit/desktop/recap/pipeline/recording_app.h"

namespace norvu::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Pred = std::function<bool(const json::value&)>;

// Two sentences of the dictation service's grammar that it recognises well from the speech
// synthesiser, with a word that tells each one apart.
struct Sentence {
  const char* text;
  const char* word;
};
constexpr Sentence kOffice{kCallAgentSays, "office"};
constexpr Sentence kRefund{kCallCustomerSays, "refund"};

// The relay's reconnect delays (attempt 1, 2, ...; the last from the 7th on), each plus up to
// 0.5 s; the desktop stream's back-off of attempt n.
constexpr double kRelayBackoff[] = {0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 30.0};
long stream_backoff_ms(long attempt) { return std::min(250L << std::min(attempt - 1, 7L), 30000L); }

CallRigOptions long_call(std::chrono::seconds budget) {
  CallRigOptions o;
  o.budget = budget;
  o.page = "long_call.html";
  return o;
}

struct Health {
  std::string state, detail;
};

// The relay's own "recap_stream_health" frames of a channel from frame `from` on; the route's
// announcements of a gap in the incoming audio ("stalled", "data resumed") are left out.
std::vector<Health> relay_health(const json::value& seen, const std::string& channel, std::size_t from = 0) {
  std::vector<Health> out;
  const auto& frames = seen.at("frames").as_array();
  for (std::size_t i = from; i < frames.size(); ++i) {
    const auto& f = frames[i].at("frame").as_object();
    if (f.at("type") != "recap_stream_health" || f.at("channel") != channel.c_str()) continue;
    Health h{std::string(f.at("state").as_string()), std::string(f.at("detail").as_string())};
    if (h.state == "stalled" || h.detail == "data resumed") continue;
    out.push_back(std::move(h));
  }
  return out;
}

bool has_health(const std::vector<Health>& seen, const std::string& state, const std::string& detail_start) {
  return std::any_of(seen.begin(), seen.end(),
                     [&](const Health& h) { return h.state == state && h.detail.rfind(detail_start, 0) == 0; });
}

std::string describe(const std::vector<Health>& seen) {
  std::string out;
  for (const auto& h : seen) out += (out.empty() ? "" : ", ") + h.state + (h.detail.empty() ? "" : " \"" + h.detail + "\"");
  return out;
}

// The desktop's "recap-stream-health" events of a channel: {state, attempt, detail}, the
// gate's quiet-source reports left out.
struct StreamEvent {
  std::string state;
  std::int64_t attempt = 0;
  std::string detail;  // "" for null
};
std::vector<StreamEvent> stream_events(const json::value& seen, const std::string& channel, std::size_t from = 0) {
  std::vector<StreamEvent> out;
  const auto& events = seen.at("events").as_array();
  for (std::size_t i = from; i < events.size(); ++i) {
    const auto& e = events[i].as_object();
    if (e.at("event") != "recap-stream-health") continue;
    const auto& p = e.at("payload").as_object();
    if (p.at("channel") != channel.c_str() || p.at("state") == "low_audio") continue;
    out.push_back({std::string(p.at("state").as_string()), p.at("attempt").to_number<std::int64_t>(),
                   p.at("detail").is_string() ? std::string(p.at("detail").as_string()) : ""});
  }
  return out;
}

std::string describe(const std::vector<StreamEvent>& seen) {
  std::string out;
  for (const auto& e : seen)
    out += (out.empty() ? "" : ", ") + e.state + (e.attempt ? " " + std::to_string(e.attempt) : "") +
           (e.detail.empty() ? "" : " \"" + e.detail + "\"");
  return out;
}

std::size_t count_event(const json::value& seen, const std::string& name) {
  const auto& events = seen.at("events").as_array();
  return std::count_if(events.begin(), events.end(), [&](const json::value& e) { return e.at("event") == name.c_str(); });
}

// The page's hub connections: opens, closes and errors, with the number of frames between and
// repeats counted ("error, close 1006 x3").
std::string hub_story(const json::value& seen) {
  std::vector<std::string> steps;
  std::size_t texts = 0;
  for (const auto& e : seen.at("hub_events").as_array()) {
    const std::string event(e.at("event").as_string());
    if (event == "text") {
      ++texts;
      continue;
    }
    if (texts) steps.push_back(std::to_string(texts) + " frames");
    texts = 0;
    if (event.rfind("close", 0) == 0 && !steps.empty() && steps.back() == "error")
      steps.back() += ", " + event;
    else
      steps.push_back(event);
  }
  if (texts) steps.push_back(std::to_string(texts) + " frames");
  std::string out;
  for (std::size_t i = 0; i < steps.size();) {
    std::size_t n = 1;
    while (i + n < steps.size() && steps[i + n] == steps[i]) ++n;
    out += (out.empty() ? "" : "; ") + steps[i] + (n > 1 ? " x" + std::to_string(n) : "");
    i += n;
  }
  return out;
}

// The lines of `text` that contain `needle`.
std::string lines_with(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) out += "    " + line + "\n";
  return out;
}

// The call as the page runs it, with the test's clock of when things were spoken.
class Call {
 public:
  explicit Call(CallRig& rig) : rig_(rig) {}

  // Starts the programs and signs in; starts the capture of `meeting` for the team once the
  // page's hub is up; waits until both relays are connected; the agent says the first
  // sentence, and the test waits for its final text.
  void begin(const std::string& meeting, Spoken& first) {
    meeting_ = meeting;
    ASSERT_NO_FATAL_FAILURE(rig_.start());
    program_up_ = Clock::now();
    ASSERT_NO_FATAL_FAILURE(rig_.sign_in());
    ASSERT_NO_FATAL_FAILURE(rig_.start_capture(meeting, began_));
    const json::value up = until(
        [](const json::value& s) { return has_health(relay_health(s, "mic"), "ok", "") && has_health(relay_health(s, "system"), "ok", ""); },
        40s);
    ASSERT_TRUE(up.is_object() && has_health(relay_health(up, "system"), "ok", ""))
        << "the relays did not connect: " << (up.is_object() ? json::serialize(up.at("frames")) : "no snapshot");
    const json::value heard = speak_and_hear(kOffice, 0, first);
    ASSERT_TRUE(heard.is_object() && finals(heard, "me").find(kOffice.word) != std::string::npos)
        << "no transcript of the first sentence";
  }

  // When the backend first listened (the program had started a little earlier).
  Clock::time_point program_up() const { return program_up_; }

  // What the page has seen so far (null when it did not answer).
  json::value snapshot() {
    const int n = ++snapshots_;
    if (rig_.control({{"snapshot", n}}) != 204) return nullptr;
    return rig_.result("snapshot-" + std::to_string(n), 15s);
  }

  // Snapshots until `pred` holds or `most` has passed; the last snapshot.
  json::value until(const Pred& pred, std::chrono::milliseconds most) {
    const auto end = Clock::now() + rig_.left(most);
    json::value last;
    for (;;) {
      json::value s = snapshot();
      if (s.is_object()) {
        last = std::move(s);
        if (pred(last)) return last;
      }
      if (Clock::now() >= end) return last;
      std::this_thread::sleep_for(500ms);
    }
  }

  Spoken speak(const char* sink, const Sentence& sentence) { return rig_.speak(sink, sentence.text, began_); }

  // Speaks into the microphone and waits for its final text after frame `from`.
  json::value speak_and_hear(const Sentence& sentence, std::size_t from, Spoken& when) {
    when = speak(PulseRig::kMicSink, sentence);
    return until([&](const json::value& s) { return finals(s, "me", from).find(sentence.word) != std::string::npos; }, 25s);
  }

  double since_start() const { return std::chrono::duration<double>(Clock::now() - began_).count(); }

  // Stops the capture; the page's whole record with the stop's answer.
  json::value stop() {
    rig_.control({{"stop", true}});
    return rig_.result("call", 30s);
  }

  const std::string& meeting() const { return meeting_; }

 private:
  CallRig& rig_;
  std::string meeting_;
  Clock::time_point began_ = Clock::now(), program_up_ = Clock::now();
  int snapshots_ = 0;
};

// The stop's answer and the recording: the header's sizes right, its length that of the call,
// every spoken span audible. Returns the recording's length in seconds.
double check_recording(const fs::path& path, const json::value& call, const std::vector<Spoken>& spoken) {
  const json::value& stop = call.at("stop");
  EXPECT_EQ(stop.at("ok"), json::value(true)) << json::serialize(stop);
  if (!stop.at("ok").as_bool()) return 0;
  EXPECT_EQ(stop.at("value").at("recording"), json::value(false));
  const double duration = double(stop.at("value").at("duration_ms").to_number<std::int64_t>()) / 1000;
  EXPECT_TRUE(fs::exists(path)) << path;
  const auto bytes = read_bytes(path);
  EXPECT_GE(bytes.size(), 44u);
  if (bytes.size() < 44) return 0;
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(le32(bytes, 40), bytes.size() - 44) << "the data size field";
  EXPECT_EQ(le32(bytes, 4), bytes.size() - 8) << "the RIFF size field";
  EXPECT_EQ(le32(bytes, 24), 48000u);
  const auto samples = wav_samples(path);
  const double seconds = double(samples.size()) / 48000;
  EXPECT_GT(seconds, duration - 1.0) << "duration_ms " << duration * 1000;
  EXPECT_LT(seconds, duration + 2.0) << "duration_ms " << duration * 1000;
  for (const auto& s : spoken) {
    const double span = s.to - s.from;
    EXPECT_GT(rms_between(samples, s.from + 0.25 * span, s.to - 0.25 * span), 300)
        << "the speech at " << s.from << "-" << s.to << " s is missing from the recording";
  }
  return seconds;
}

json::value dictation_connections(CallRig& rig) {
  return json::parse(http_get(rig.tuvren().port(), "/__dictation").body);
}

int dictation_control(CallRig& rig, const json::object& word) {
  return http_request(rig.tuvren().port(), "POST", "/__control", {{"content-type", "application/json"}},
                      json::serialize(word))
      .status;
}

// The dictation connections in the order they opened: "ok" (with the seconds of audio it
// took) or "refused".
std::string dictation_story(const json::value& connections) {
  std::string out;
  for (const auto& c : connections.as_array()) {
    out += out.empty() ? "" : ", ";
    if (c.at("refused").as_bool()) {
      out += "refused";
      continue;
    }
    std::ostringstream one;
    one.precision(1);
    one << std::fixed << double(c.at("binary_bytes").to_number<std::int64_t>()) / 96000 << " s";
    out += one.str() + (c.at("close_code").is_null() ? "" : " closed " + json::serialize(c.at("close_code")));
  }
  return out;
}

// A relay's record of one upstream failure from frame `from` on: "reconnecting" with the
// failure's detail, then "attempt n in d s" for n = 1, 2, ... with d the attempt's delay,
// then "ok" "reconnected". Returns the number of attempts (0 when the record is not that).
std::size_t expect_relay_recovery(const std::vector<Health>& seen, const std::string& first_detail) {
  SCOPED_TRACE(describe(seen));
  EXPECT_GE(seen.size(), 3u);
  if (seen.size() < 3) return 0;
  EXPECT_EQ(seen.front().state, "reconnecting");
  EXPECT_EQ(seen.front().detail.rfind(first_detail, 0), 0u) << "expected: " << first_detail;
  const std::regex attempt_re(R"(attempt (\d+) in (\d+\.\d\d)s)");
  std::size_t attempts = 0;
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    std::smatch m;
    EXPECT_EQ(seen[i].state, "reconnecting");
    if (!std::regex_match(seen[i].detail, m, attempt_re)) {
      ADD_FAILURE() << "not an attempt: " << seen[i].detail;
      continue;
    }
    ++attempts;
    EXPECT_EQ(std::stoul(m[1]), attempts);
    const double base = kRelayBackoff[std::min<std::size_t>(attempts - 1, std::size(kRelayBackoff) - 1)];
    const double delay = std::stod(m[2]);
    EXPECT_GE(delay, base);
    EXPECT_LE(delay, base + 0.5);
  }
  EXPECT_EQ(seen.back().state, "ok");
  EXPECT_EQ(seen.back().detail, "reconnected");
  return attempts;
}

// The desktop's streams connected once and stayed up for the whole call.
void expect_streams_stayed_up(const json::value& call) {
  for (const char* channel : {"mic", "system"}) {
    const auto seen = stream_events(call, channel);
    SCOPED_TRACE(std::string(channel) + ": " + describe(seen));
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].state, "connecting");
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].state, "ok");
  }
}

// ---------------------------------------------------------------------------------------------

// SIGKILL to the backend while both channels stream. The desktop's streams lose their
// connections and retry with their back-off; the watchdog finds the backend gone at four
// checks in a row, starts it again and tells the page once; the page's hub reconnects, the
// streams connect to the new backend, its relays to the dictation service, and speech after the
// restart becomes transcript again. The recording runs through all of it.
//
// It waits for the watchdog's real schedule, once: the kill comes a little before the first
// check (45 s after the program started), so the restart follows about 45 s later.
TEST(FaultsRelay, BackendKilledMidCallIsRestartedOnceAndTheCallGoesOn) {
  CallRig rig(long_call(270s));
  Call call(rig);
  Spoken before;
  ASSERT_NO_FATAL_FAILURE(call.begin("call-fault-backend-killed", before));

  // The watchdog started with the program, shortly before its backend listened.
  std::this_thread::sleep_until(call.program_up() + 35s);
  const auto old_pid = rig.backend_pid();
  ASSERT_TRUE(old_pid);
  const json::value at_kill = call.snapshot();
  ASSERT_TRUE(at_kill.is_object());
  const std::size_t frames_at_kill = frame_count(at_kill);
  const std::size_t events_at_kill = at_kill.at("events").as_array().size();
  ASSERT_EQ(count_event(at_kill, "backend-restarted"), 0u);
  ASSERT_EQ(::kill(*old_pid, SIGKILL), 0);
  const double killed_at = call.since_start();

  // The watchdog's restart, then both streams back on the new backend.
  json::value seen = call.until([](const json::value& s) { return count_event(s, "backend-restarted") > 0; }, 150s);
  ASSERT_TRUE(seen.is_object() && count_event(seen, "backend-restarted") > 0) << "no restart was told";
  const double restarted_by = call.since_start();
  const auto back = [&](const json::value& s) {
    for (const char* channel : {"mic", "system"}) {
      const auto after = stream_events(s, channel, events_at_kill);
      if (after.size() < 2 || after.back().state != "ok") return false;
    }
    return true;
  };
  seen = call.until(back, 45s);
  ASSERT_TRUE(seen.is_object() && back(seen)) << "the streams did not reconnect: "
                                              << describe(stream_events(seen, "mic", events_at_kill)) << " / "
                                              << describe(stream_events(seen, "system", events_at_kill));
  const auto new_pid = rig.backend_pid();
  ASSERT_TRUE(new_pid);
  EXPECT_NE(*new_pid, *old_pid);

  // Speech on both sides after the restart reaches the page again.
  const std::size_t frames_back = frame_count(seen);
  Spoken agent_after, customer_after;
  seen = call.speak_and_hear(kOffice, frames_back, agent_after);
  EXPECT_NE(finals(seen, "me", frames_back).find("office"), std::string::npos) << "no transcript after the restart";
  customer_after = call.speak(PulseRig::kSpeakerSink, kRefund);
  seen = call.until([&](const json::value& s) { return finals(s, "other", frames_back).find("refund") != std::string::npos; }, 25s);
  EXPECT_NE(finals(seen, "other", frames_back).find("refund"), std::string::npos) << "no customer transcript after the restart";

  const json::value ended = call.stop();
  ASSERT_TRUE(ended.is_object()) << "the page did not end the call";

  // Told once; the page's hub lost its connection with the backend and opened a second one.
  EXPECT_EQ(count_event(ended, "backend-restarted"), 1u);
  EXPECT_EQ(ended.at("hub_opens"), json::value(2)) << hub_story(ended);

  // Each stream: connected once before the kill, then one loss ("ws closed"), failed connects
  // while the backend was gone, and "ok" on the new one; its log names each back-off.
  // The program's standard error (the backend's lines come through it too).
  const std::string logs = rig.program().err();
  std::map<std::string, std::string> stream_story;
  for (const std::string channel : {"mic", "system"}) {
    const auto all = stream_events(ended, channel);
    const auto after = stream_events(ended, channel, events_at_kill);
    stream_story[channel] = describe(all);
    SCOPED_TRACE(channel + ": " + describe(all));
    ASSERT_GE(after.size(), 2u);
    ASSERT_GE(all.size(), after.size() + 2);
    EXPECT_EQ(all[0].state, "connecting");
    EXPECT_EQ(all[1].state, "ok");
    EXPECT_EQ(after[0].state, "reconnecting");
    EXPECT_EQ(after[0].attempt, 1);
    EXPECT_EQ(after[0].detail, "ws closed");
    std::size_t i = 1;
    for (; i < after.size() && after[i].state == "reconnecting"; ++i) {
      EXPECT_EQ(after[i].attempt, std::int64_t(i + 1));
      EXPECT_EQ(after[i].detail, "connect failed");
      const std::string line = "[recap stream/" + channel + "] connect failed (attempt " + std::to_string(i + 1) +
                               "); retrying in " + std::to_string(stream_backoff_ms(long(i + 1))) + " ms";
      EXPECT_NE(logs.find(line), std::string::npos) << line;
    }
    const std::size_t attempts = i;
    ASSERT_LT(i, after.size());
    EXPECT_EQ(after[i].state, "ok");
    EXPECT_EQ(after[i].attempt, 0);
    EXPECT_EQ(after[i].detail, "");
    for (++i; i < after.size(); ++i) EXPECT_EQ(after[i].state, "ok") << "after the reconnection";
    EXPECT_EQ(count_of(logs, "[recap stream/" + channel + "] reconnected after " + std::to_string(attempts) + " attempts"), 1u);
  }

  // The relays: up before the kill; the new backend's connect at its first try, no failure.
  for (const char* channel : {"mic", "system"}) {
    const auto after = relay_health(ended, channel, frames_at_kill);
    SCOPED_TRACE(std::string(channel) + ": " + describe(after));
    EXPECT_LE(after.size(), 1u);
    for (const auto& h : after) {
      EXPECT_EQ(h.state, "ok");
      EXPECT_EQ(h.detail, "");
    }
  }

  // The watchdog's record: the old backend gone at four checks, the restart, the new one
  // ready before the page was told.
  const std::string old_id = std::to_string(*old_pid), new_id = std::to_string(*new_pid);
  EXPECT_EQ(count_of(logs, "[NorvuPhone] Watchdog: backend PID " + old_id + " exited with code "), 4u);
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(count_of(logs, "[NorvuPhone] Watchdog: health check failed (" + std::to_string(n) + "/4), rechecking..."), 1u);
  const auto at = [&](const std::string& line) { return logs.find(line); };
  const auto dead = at("[NorvuPhone] Watchdog: backend is dead (failed 4 checks), restarting...");
  const auto killing = at("[NorvuPhone] Killing backend (PID: " + old_id + ") reason=watchdog-restart");
  const auto respawned = at("[NorvuPhone] Watchdog: backend respawned (PID: " + new_id + ")");
  const auto ready = respawned == std::string::npos ? respawned : logs.find("[NorvuPhone] Backend ready on port 18741", respawned);
  const auto told = at("[NorvuPhone] Watchdog: backend restarted successfully");
  for (auto p : {dead, killing, respawned, ready, told}) ASSERT_NE(p, std::string::npos) << lines_with(logs, "[NorvuPhone]");
  EXPECT_LT(dead, killing);
  EXPECT_LT(killing, respawned);
  EXPECT_LT(respawned, ready);
  EXPECT_LT(ready, told);
  EXPECT_EQ(count_of(logs, "[NorvuPhone] Watchdog: backend restarted successfully"), 1u);

  // The recording ran through it all: the speech before the kill and both after the restart.
  const double seconds = check_recording(rig.recording(call.meeting()), ended, {before, agent_after, customer_after});

  // The dictation service: one connection per channel to each backend.
  const json::value connections = dictation_connections(rig);
  EXPECT_EQ(connections.as_array().size(), 4u) << json::serialize(connections);

  ASSERT_NO_FATAL_FAILURE(rig.close_program());
  expect_no_sanitizer_findings(rig.logs());

  std::cout << "[fault backend-killed] killed at " << killed_at << " s of the call, restart told by " << restarted_by
            << " s; recording " << seconds << " s\n"
            << "  page hub: " << hub_story(ended) << "\n"
            << "  page events: backend-restarted x" << count_event(ended, "backend-restarted") << "\n"
            << "  recap-stream-health mic: " << stream_story["mic"] << "\n"
            << "  recap-stream-health system: " << stream_story["system"] << "\n"
            << "  relay frames after the kill: mic " << describe(relay_health(ended, "mic", frames_at_kill))
            << "; system " << describe(relay_health(ended, "system", frames_at_kill)) << "\n"
            << "  dictation connections: " << dictation_story(connections) << "\n"
            << "  log:\n"
            << lines_with(logs, "Watchdog") << lines_with(logs, "Killing backend")
            << lines_with(logs, "Backend ready") << lines_with(logs, "reconnected after")
            << "  lost: the audio of the time the streams were down (the dictation service's connections above "
               "took that much of a "
            << seconds << " s call); the recording lost nothing\n";
}

// The dictation service ends its connections without a close frame, then with one, then
// refuses new connections for a while. Each time both relays tell the page, reconnect with
// their back-off and carry speech again; the desktop's streams to the backend never notice.
TEST(FaultsRelay, DictationDropsClosesAndRefusalsAreRecoveredByTheRelaysAlone) {
  CallRig rig(long_call(150s));
  Call call(rig);
  std::vector<Spoken> spoken(1);
  ASSERT_NO_FATAL_FAILURE(call.begin("call-fault-dictation", spoken[0]));
  json::value seen;

  struct Fault {
    const char* name;
    json::object start, end;  // the service's controls at the fault and (if any) when it ends
    const char* first_detail;
    std::size_t min_attempts;
    Sentence after;
  };
  const std::vector<Fault> faults = {
      {"drop", {{"drop", true}}, {}, "upstream closed code=1006", 1, kRefund},
      {"close", {{"close", {{"code", 1012}, {"reason", "service restart"}}}}, {}, "upstream closed code=1012 reason=service restart", 1, kOffice},
      {"refuse", {{"refuse_all", true}, {"drop", true}}, {{"refuse_all", false}}, "upstream closed code=1006", 3, kRefund},
  };
  std::ostringstream story;
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    const json::value at_fault = call.snapshot();
    ASSERT_TRUE(at_fault.is_object());
    const std::size_t from = frame_count(at_fault);
    ASSERT_EQ(dictation_control(rig, fault.start), 200);
    if (!fault.end.empty()) {
      // Refused until both relays have failed attempts 1 and 2 and announced the third.
      const auto third = [&](const json::value& s) {
        return has_health(relay_health(s, "mic", from), "reconnecting", "attempt 3 in") &&
               has_health(relay_health(s, "system", from), "reconnecting", "attempt 3 in");
      };
      seen = call.until(third, 20s);
      ASSERT_TRUE(seen.is_object() && third(seen)) << describe(relay_health(seen, "mic", from));
      ASSERT_EQ(dictation_control(rig, fault.end), 200);
    }
    const auto recovered = [&](const json::value& s) {
      return has_health(relay_health(s, "mic", from), "ok", "reconnected") &&
             has_health(relay_health(s, "system", from), "ok", "reconnected");
    };
    seen = call.until(recovered, 30s);
    ASSERT_TRUE(seen.is_object() && recovered(seen))
        << "mic: " << describe(relay_health(seen, "mic", from)) << "; system: " << describe(relay_health(seen, "system", from));
    for (const char* channel : {"mic", "system"}) {
      SCOPED_TRACE(channel);
      EXPECT_GE(expect_relay_recovery(relay_health(seen, channel, from), fault.first_detail), fault.min_attempts);
    }
    const std::size_t back = frame_count(seen);
    spoken.emplace_back();
    seen = call.speak_and_hear(fault.after, back, spoken.back());
    EXPECT_NE(finals(seen, "me", back).find(fault.after.word), std::string::npos) << "no transcript after the " << fault.name;
    story << "  " << fault.name << ": mic " << describe(relay_health(seen, "mic", from)) << "\n    system "
          << describe(relay_health(seen, "system", from)) << "\n    then \"" << finals(seen, "me", back) << "\"\n";
  }
  // The customer's side carries speech after all of it too.
  const std::size_t last = frame_count(seen);
  spoken.push_back(call.speak(PulseRig::kSpeakerSink, kRefund));
  seen = call.until([&](const json::value& s) { return finals(s, "other", last).find("refund") != std::string::npos; }, 25s);
  EXPECT_NE(finals(seen, "other", last).find("refund"), std::string::npos);

  const json::value ended = call.stop();
  ASSERT_TRUE(ended.is_object()) << "the page did not end the call";
  // The relay's trouble stays the backend's: the desktop's streams and the page's hub saw nothing.
  expect_streams_stayed_up(ended);
  EXPECT_EQ(ended.at("hub_opens"), json::value(1)) << hub_story(ended);
  EXPECT_EQ(count_event(ended, "backend-restarted"), 0u);
  const double seconds = check_recording(rig.recording(call.meeting()), ended, spoken);

  // The service saw two connections per round and refused at least two attempts per channel.
  const json::value connections = dictation_connections(rig);
  std::size_t refused = 0, opened = 0;
  for (const auto& c : connections.as_array()) (c.at("refused").as_bool() ? refused : opened)++;
  EXPECT_EQ(opened, 8u) << json::serialize(connections);
  EXPECT_GE(refused, 4u) << json::serialize(connections);
  // The program's standard error (the backend's lines come through it too).
  const std::string logs = rig.program().err();
  for (const char* channel : {"mic", "system"}) {
    const std::string prefix = std::string("[Recap WS/") + channel + "] dictation ws closed (code=";
    EXPECT_EQ(count_of(logs, prefix + "1006"), 2u) << lines_with(logs, "dictation");
    EXPECT_EQ(count_of(logs, prefix + "1012, reason=service restart); will reconnect"), 1u) << lines_with(logs, "dictation");
  }
  expect_no_sanitizer_findings(logs);

  std::cout << "[fault dictation drop/close/refuse] recording " << seconds << " s\n"
            << "  relay frames on /ws (recap_stream_health), per fault:\n"
            << story.str() << "  recap-stream-health mic: " << describe(stream_events(ended, "mic"))
            << "\n  recap-stream-health system: " << describe(stream_events(ended, "system"))
            << "\n  page hub: " << hub_story(ended) << "\n  dictation connections: " << dictation_story(connections)
            << "\n  log:\n"
            << lines_with(logs, "dictation ws closed") << lines_with(logs, "dictation connect failed")
            << "  lost: the audio that reached the relays while they reconnected; nothing on the desktop's side\n";
}

// The dictation service takes the audio but answers nothing: after 120 s without a text while
// audio goes out, the relay closes the connection itself and reconnects, and speech is
// transcribed again. This one waits the relay's real 120 s.
TEST(FaultsRelay, DictationStallingIsEndedByTheRelayAfterTwoMinutesWithoutText) {
  CallRig rig(long_call(270s));
  Call call(rig);
  std::vector<Spoken> spoken(3);
  ASSERT_NO_FATAL_FAILURE(call.begin("call-fault-stall", spoken[0]));

  const json::value at_stall = call.snapshot();
  ASSERT_TRUE(at_stall.is_object());
  const std::size_t from = frame_count(at_stall);
  ASSERT_EQ(dictation_control(rig, {{"stall", true}}), 200);
  const double stalled_at = call.since_start();
  // Speech while the service is quiet: it takes the audio and answers nothing.
  spoken[1] = call.speak(PulseRig::kMicSink, kRefund);
  const auto idle = [&](const json::value& s) { return has_health(relay_health(s, "mic", from), "reconnecting", "inbound idle "); };
  json::value seen = call.until(idle, 150s);
  ASSERT_TRUE(seen.is_object() && idle(seen)) << describe(relay_health(seen, "mic", from));
  const double idle_told = call.since_start();
  ASSERT_EQ(dictation_control(rig, {{"stall", false}}), 200);
  const auto recovered = [&](const json::value& s) { return has_health(relay_health(s, "mic", from), "ok", "reconnected"); };
  seen = call.until(recovered, 30s);
  ASSERT_TRUE(seen.is_object() && recovered(seen)) << describe(relay_health(seen, "mic", from));
  const std::size_t back = frame_count(seen);
  seen = call.speak_and_hear(kOffice, back, spoken[2]);
  EXPECT_NE(finals(seen, "me", back).find("office"), std::string::npos) << "no transcript after the stall";

  const json::value ended = call.stop();
  ASSERT_TRUE(ended.is_object()) << "the page did not end the call";
  // The microphone's relay: "inbound idle" over 120 s, its own close, attempt 1, "reconnected".
  const auto mic = relay_health(ended, "mic", from);
  {
    SCOPED_TRACE(describe(mic));
    ASSERT_GE(mic.size(), 4u);
    std::smatch m;
    const std::regex idle_re(R"(inbound idle (\d+)s)");
    ASSERT_TRUE(std::regex_match(mic[0].detail, m, idle_re));
    EXPECT_GE(std::stoi(m[1]), 120);
    EXPECT_LE(std::stoi(m[1]), 125);
    EXPECT_EQ(mic[0].state, "reconnecting");
    std::vector<Health> rest(mic.begin() + 1, mic.end());
    // The read loop's end of the connection that the watchdog closed.
    EXPECT_EQ(expect_relay_recovery(rest, "upstream closed code="), 1u);
  }
  EXPECT_EQ(finals(ended, "me", from).find("refund"), std::string::npos) << "a withheld text reached the page";
  expect_streams_stayed_up(ended);
  EXPECT_EQ(ended.at("hub_opens"), json::value(1)) << hub_story(ended);
  const double seconds = check_recording(rig.recording(call.meeting()), ended, spoken);

  const json::value connections = dictation_connections(rig);
  std::int64_t withheld = 0;
  for (const auto& c : connections.as_array())
    if (!c.at("refused").as_bool()) withheld += c.at("withheld").to_number<std::int64_t>();
  EXPECT_GT(withheld, 0) << "the speech during the stall gave the service nothing to withhold";
  // The program's standard error (the backend's lines come through it too).
  const std::string logs = rig.program().err();
  EXPECT_EQ(count_of(logs, "[Recap WS/mic] dictation inbound idle ("), 1u) << lines_with(logs, "dictation");
  EXPECT_NE(logs.find(") while pushing — forcing reconnect"), std::string::npos) << lines_with(logs, "dictation");
  expect_no_sanitizer_findings(logs);

  std::cout << "[fault dictation stall] stalled at " << stalled_at << " s, idle told at " << idle_told
            << " s; recording " << seconds << " s\n"
            << "  relay frames on /ws after the stall: mic " << describe(mic) << "\n    system "
            << describe(relay_health(ended, "system", from)) << "\n"
            << "  finals after the stall: \"" << finals(ended, "me", from) << "\"\n"
            << "  recap-stream-health mic: " << describe(stream_events(ended, "mic"))
            << "\n  recap-stream-health system: " << describe(stream_events(ended, "system"))
            << "\n  dictation connections: " << dictation_story(connections) << " (" << withheld << " texts withheld)\n"
            << "  log:\n"
            << lines_with(logs, "[Recap WS/mic] dictation")
            << "  lost: the texts of the speech during the stall (the service never sent them); the audio while the "
               "relay reconnected\n";
}

}  // namespace
}  // namespace norvu::test
