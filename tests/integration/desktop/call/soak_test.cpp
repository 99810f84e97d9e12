// A long call through the real programs (the call rig of call_rig.h): speech goes on into the
// microphone and the speakers for the whole call, both channels stream at 48 kHz through the
// backend's relay to the recognising dictation service, and the transcript flows back to the
// page. Every 10 s the test samples, for the desktop program and for its backend, the resident
// memory (VmRSS of /proc/PID/status, and its anonymous part RssAnon: the kernel takes the
// file-backed part back whenever the machine needs memory, so the whole can fall without the
// programs doing anything), the open descriptors (/proc/PID/fd), and the queues as far as they
// can be seen from outside: each of them is bounded and says when it overflows (the desktop
// streams' "dropping oldest queued audio" lines, the relay's "outbound queue full" lines, the
// hub closing a page that does not read, which the page sees as another opening of its hub).
// At the end it prints every sample and, per series, the value after the warm-up, the last and
// the largest value and the slope per hour after the warm-up.
//
// Its length is NORVU_SOAK_SECONDS (120 s by default); bench/soak.sh runs it for an hour. The
// checks are loose on purpose: they catch a leak of descriptors or a steady growth of memory,
// not noise.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <regex>
#include <thread>

#include "integration/desktop/call/call_rig.h"

namespace norvu::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kMeeting = "call-soak-1";
// The dictation service's grammar: what the agent and the customer say, over and over.
constexpr const char* kSentences[] = {
    "please call the blue harbor office today",
    "the customer wants a refund for the order",
    "my account number is seven four two",
    "thank you for calling have a nice day",
};
constexpr auto kSampleEvery = 10s;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the allocator's quarantine makes memory grow on its own
#else
constexpr bool kSanitized = false;
#endif

int soak_seconds() {
  const char* v = std::getenv("NORVU_SOAK_SECONDS");
  const int s = v && *v ? std::atoi(v) : 120;
  return s > 0 ? s : 120;
}

long open_fds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// The largest number that a line matching `pattern` (one group) gave, or 0.
long last_count(const std::string& logs, const std::regex& pattern) {
  long most = 0;
  for (std::sregex_iterator it(logs.begin(), logs.end(), pattern), end; it != end; ++it)
    most = std::max(most, std::atol((*it)[1].str().c_str()));
  return most;
}

struct Sample {
  double at = 0;  // seconds since the capture began
  // The resident memory, and its anonymous part (what the programs allocated).
  long desktop_rss = 0, backend_rss = 0, desktop_anon = 0, backend_anon = 0, desktop_fds = 0, backend_fds = 0;
  long mic_dropped = 0, system_dropped = 0, relay_dropped = 0, hub_drops = 0;
  long finals_me = 0, finals_other = 0;
};

struct Series {
  const char* name;
  long Sample::*field;
};
constexpr Series kSeries[] = {
    {"desktop_rss_kb", &Sample::desktop_rss},     {"backend_rss_kb", &Sample::backend_rss},
    {"desktop_anon_kb", &Sample::desktop_anon},   {"backend_anon_kb", &Sample::backend_anon},
    {"desktop_fds", &Sample::desktop_fds},        {"backend_fds", &Sample::backend_fds},
    {"mic_dropped_samples", &Sample::mic_dropped}, {"system_dropped_samples", &Sample::system_dropped},
    {"relay_dropped_frames", &Sample::relay_dropped}, {"hub_drops", &Sample::hub_drops},
};

struct Flatness {
  double start = 0, end = 0, max = 0, slope_per_hour = 0;
};

// Over the samples from `from` on: the first and last value, the largest, and the least-squares
// slope per hour.
Flatness flatness(const std::vector<Sample>& samples, std::size_t from, long Sample::*field) {
  Flatness f;
  if (from >= samples.size()) return f;
  f.start = double(samples[from].*field);
  f.end = double(samples.back().*field);
  double n = 0, st = 0, sv = 0, stt = 0, stv = 0;
  for (std::size_t i = from; i < samples.size(); ++i) {
    const double t = samples[i].at / 3600, v = double(samples[i].*field);
    f.max = std::max(f.max, v);
    n += 1, st += t, sv += v, stt += t * t, stv += t * v;
  }
  const double d = n * stt - st * st;
  f.slope_per_hour = d > 0 ? (n * stv - st * sv) / d : 0;
  return f;
}

TEST(Soak, ALongCallKeepsMemoryDescriptorsAndQueuesFlat) {
  const int seconds = soak_seconds();
  CallRigOptions options;
  options.page = "long_call.html";
  options.budget = std::chrono::seconds(seconds + 240);
  CallRig rig(options);
  ASSERT_NO_FATAL_FAILURE(rig.start());
  ASSERT_NO_FATAL_FAILURE(rig.sign_in());

  // The sentences once as files, played again and again.
  TempDir dir("norvu-soak");
  std::vector<std::string> speech;
  for (const char* sentence : kSentences) {
    speech.push_back((dir / ("s" + std::to_string(speech.size()) + ".wav")).string());
    ChildOptions gen;
    gen.argv = {"/usr/bin/espeak-ng", "-w", speech.back(), sentence};
    ChildProcess espeak(std::move(gen));
    ASSERT_EQ(espeak.wait(20s), std::optional<int>(0)) << espeak.err();
  }

  const json::value ready = rig.result("ready", 60s);
  ASSERT_TRUE(ready.is_object()) << "the page did not load or open its hub";
  ASSERT_EQ(ready.at("ok"), json::value(true)) << json::serialize(ready);
  ASSERT_EQ(rig.control({{"go", {{"meeting_id", kMeeting}, {"team_id", kCallTeam}}}}), 204);
  const json::value started = rig.result("started", 30s);
  ASSERT_TRUE(started.is_object()) << "no answer to start_meeting_capture";
  ASSERT_EQ(started.at("ok"), json::value(true)) << json::serialize(started);
  const auto began = Clock::now();
  const auto since = [&] { return std::chrono::duration<double>(Clock::now() - began).count(); };
  const pid_t desktop = rig.program().pid();
  const auto backend = rig.backend_pid();
  ASSERT_TRUE(backend);

  // The agent and the customer take turns for the whole call.
  std::atomic<bool> talking{true};
  std::atomic<long> played{0}, failed_plays{0};
  std::thread voices([&] {
    for (std::size_t i = 0; talking; ++i) {
      const char* sink = i % 2 ? PulseRig::kSpeakerSink : PulseRig::kMicSink;
      auto player = rig.sound().play_file(sink, speech[(i / 2 + i % 2) % speech.size()]);
      if (!player || player->wait(30s) != std::optional<int>(0)) ++failed_plays;
      ++played;
      std::this_thread::sleep_for(700ms);
    }
  });

  const std::regex mic_drop(R"(\[recap stream/mic\] dropping oldest queued audio \(total dropped samples=(\d+)\))");
  const std::regex system_drop(
      R"(\[recap stream/system\] dropping oldest queued audio \(total dropped samples=(\d+)\))");
  const std::regex relay_drop(R"(outbound queue full — dropped (\d+) frames so far)");
  std::vector<Sample> samples;
  bool lost_tally = false;
  for (int n = 0;; ++n) {
    const auto next = began + kSampleEvery * n;
    std::this_thread::sleep_until(next);
    Sample s;
    s.at = since();
    s.desktop_rss = status_kb(desktop, "VmRSS:"), s.backend_rss = status_kb(*backend, "VmRSS:");
    s.desktop_anon = status_kb(desktop, "RssAnon:"), s.backend_anon = status_kb(*backend, "RssAnon:");
    s.desktop_fds = open_fds(desktop), s.backend_fds = open_fds(*backend);
    const std::string logs = rig.logs();
    s.mic_dropped = last_count(logs, mic_drop);
    s.system_dropped = last_count(logs, system_drop);
    s.relay_dropped = last_count(logs, relay_drop);
    rig.control({{"tally", n}});
    const json::value tally = rig.result("tally-" + std::to_string(n), 15s);
    if (tally.is_object()) {
      s.hub_drops = std::max<long>(0, long(tally.at("hub_opens").to_number<std::int64_t>()) - 1);
      const auto& finals = tally.at("finals").as_object();
      if (auto* me = finals.if_contains("me")) s.finals_me = long(me->to_number<std::int64_t>());
      if (auto* other = finals.if_contains("other")) s.finals_other = long(other->to_number<std::int64_t>());
    } else {
      lost_tally = true;
    }
    samples.push_back(s);
    if (s.desktop_rss < 0 || s.backend_rss < 0) break;  // a program is gone: the checks say which
    if (s.at >= seconds) break;
  }
  talking = false;
  voices.join();

  // The table and the flatness of each series after the warm-up.
  const double warm_up = std::min(std::clamp(seconds / 4.0, 30.0, 300.0), seconds / 2.0);
  std::size_t from = 0;
  while (from + 1 < samples.size() && samples[from].at < warm_up) ++from;
  std::cout << "[soak] " << seconds << " s call, " << samples.size() << " samples every "
            << kSampleEvery.count() << " s, warm-up " << warm_up << " s, " << played << " sentences played ("
            << failed_plays << " failed)\n";
  std::cout << "[soak] t_s desktop_rss_kb backend_rss_kb desktop_anon_kb backend_anon_kb desktop_fds backend_fds "
               "mic_dropped system_dropped relay_dropped hub_drops finals_me finals_other\n";
  for (const auto& s : samples)
    std::cout << "[soak] " << std::fixed << std::setprecision(0) << s.at << " " << s.desktop_rss << " "
              << s.backend_rss << " " << s.desktop_anon << " " << s.backend_anon << " " << s.desktop_fds << " " << s.backend_fds << " " << s.mic_dropped << " "
              << s.system_dropped << " " << s.relay_dropped << " " << s.hub_drops << " " << s.finals_me << " "
              << s.finals_other << "\n";
  std::map<std::string, Flatness> flat;
  for (const auto& series : kSeries) {
    const Flatness f = flatness(samples, from, series.field);
    flat[series.name] = f;
    std::cout << "[soak] series " << series.name << " start " << std::setprecision(0) << f.start << " end "
              << f.end << " max " << f.max << " slope_per_hour " << std::setprecision(1) << f.slope_per_hour
              << "\n";
  }

  std::cout << std::flush;

  ASSERT_EQ(rig.control({{"stop", true}, {"brief", true}}), 204);
  const json::value call = rig.result("call", 60s);
  ASSERT_TRUE(call.is_object()) << "the page did not end the call";

  // Both programs ran the whole call.
  ASSERT_GE(samples.back().desktop_rss, 0) << "the desktop program ended during the call";
  ASSERT_GE(samples.back().backend_rss, 0) << "the backend ended during the call";
  EXPECT_FALSE(lost_tally) << "the page did not answer every tally";
  EXPECT_EQ(failed_plays, 0);
  // The transcript flowed on both channels until the end: texts came after the warm-up.
  EXPECT_GT(samples.back().finals_me, samples[from].finals_me) << "no agent's texts after the warm-up";
  EXPECT_GT(samples.back().finals_other, samples[from].finals_other) << "no customer's texts after the warm-up";
  // No stream or relay failed or reconnected, and the hub never dropped the page.
  const auto& troubles = call.at("troubles").as_array();
  EXPECT_TRUE(troubles.empty()) << troubles.size() << " troubles, first: " << json::serialize(troubles.at(0));
  EXPECT_EQ(samples.back().hub_drops, 0) << "the hub dropped the page";

  // Descriptors come back to within a few of where they were after the warm-up; memory does
  // not keep growing (loose bounds: allocators keep what they once had; the sanitizers'
  // quarantine grows by design, so there the figures are only printed).
  for (const char* series : {"desktop_fds", "backend_fds"}) {
    SCOPED_TRACE(series);
    EXPECT_LE(flat[series].end, flat[series].start + 4);
  }
  if (!kSanitized) {
    EXPECT_LT(flat["backend_anon_kb"].end - flat["backend_anon_kb"].start, 16 * 1024);
    EXPECT_LT(flat["desktop_anon_kb"].end - flat["desktop_anon_kb"].start, 48 * 1024);
  }

  ASSERT_NO_FATAL_FAILURE(rig.close_program());
  expect_no_sanitizer_findings(rig.logs());

  // The recording: readable, its header sizes right, as long as the call less the microphone
  // audio held back each time the system audio stalled between the sentences.
  const json::value& stop = call.at("stop");
  ASSERT_EQ(stop.at("ok"), json::value(true)) << json::serialize(stop);
  const double duration = double(stop.at("value").at("duration_ms").to_number<std::int64_t>()) / 1000;
  const double held_back = double(mixer_final_count(rig.logs(), "mic_drops")) / 48000;
  ASSERT_GE(held_back, 0) << "no final line of the mixer";
  const double recorded = expect_whole_recording(rig.recording(kMeeting), duration, held_back);
  EXPECT_GT(duration, seconds - 1.0);
  std::cout << "[soak] recording " << recorded << " s, duration_ms " << duration * 1000 << "\n";
}

}  // namespace
}  // namespace norvu::test
