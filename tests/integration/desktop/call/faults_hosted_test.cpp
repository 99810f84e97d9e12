// The hosted project refusing the signed-in user's JWT (401) during a call and during the
// analysis, through the real programs (the call rig of call_rig.h, the page long_call.html).
//
// 1. At the call's start the project refuses the JWT the backend holds, and accepts the one a
//    refresh hands out: the relay's vocabulary request is refused once, the backend refreshes
//    the JWT and asks again, and the call goes on as if nothing happened (the team's
//    vocabulary corrects the agent's words).
// 2. Mid-call the project refuses every JWT: the page's organisation request gets the empty
//    answer, the backend drops the hosted tokens and gets new ones through the web
//    application; the dictation service then drops its connections, and the relays cannot
//    reconnect while the project refuses them (no organisation can be resolved), then do
//    as soon as it accepts again. The recording never stops; only the transcript of what was
//    said meanwhile is missing.
// 3. The analysis of the call while the project refuses every JWT: it does not ask the
//    project, so it succeeds while the organisation is known; once a refused request has
//    emptied the known organisation it fails as "unavailable", until a request resolves it
//    again.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <iostream>
#include <sstream>
#include <thread>

#include "integration/desktop/call/call_rig.h"
#include "support/http_client.h"
#include "unit/desktop/recap/pipeline/recording_app.h"

namespace norvu::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kMeeting = "call-hosted-401";
// The "exp" claim of the JWTs that the sign-in and the web application's refresh hand out, and
// of those that the hosted project's own refresh hands out (told apart by the fake project).
constexpr std::int64_t kSignInExp = 4102444800;
constexpr std::int64_t kRefreshExp = 4102444801;
constexpr const char* kModelReply =
    R"({"positive_points": ["Named the office"], "negative_points": [], "summary": "A refund.",)"
    R"( "customer_email": "Hello.", "call_disposition": "resolved"})";
constexpr const char* kAnalysis =
    R"({"positive_points":["Named the office"],"negative_points":[],"summary":"A refund.",)"
    R"("customer_email":"Hello.","call_disposition":"resolved"})";
constexpr const char* kNoOrganisations =
    R"({"organisations":[],"active_org_id":null,"personal_account":null,"connected":true})";

struct Said {
  std::string source;  // "me" or "other"
  double from = 0, to = 0;
  std::string text;
};

class HostedRefusal {
 public:
  explicit HostedRefusal(CallRig& rig) : rig_(rig) {}

  // Merges `word` into the fake project's REST state.
  json::value rest(const json::object& word) {
    auto r = http_request_at(rig_.hosted().host(), rig_.hosted().port(), "POST", "/__rest",
                             {{"content-type", "application/json"}}, json::serialize(word));
    EXPECT_EQ(r.status, 200) << r.error;
    return r.status == 200 ? json::parse(r.body) : json::value();
  }
  // How many requests the project refused, by path.
  json::object refused() {
    auto r = http_request_at(rig_.hosted().host(), rig_.hosted().port(), "GET", "/__rest");
    return r.status == 200 ? json::parse(r.body).at("refused").as_object() : json::object();
  }
  std::int64_t refused_total() {
    std::int64_t n = 0;
    for (const auto& [path, count] : refused()) n += count.to_number<std::int64_t>();
    return n;
  }

  // What the page has seen so far.
  json::value snapshot() {
    const int n = ++snapshots_;
    rig_.control({{"snapshot", n}});
    return rig_.result("snapshot-" + std::to_string(n), 15s);
  }
  // A request of the page to the backend: {status, body}.
  json::value request(const std::string& method, const std::string& path, const std::string& body = {}) {
    const int n = ++requests_;
    json::object r{{"n", n}, {"method", method}, {"path", path}};
    if (!body.empty()) r["body"] = body;
    rig_.control({{"request", r}});
    return rig_.result("request-" + std::to_string(n), 70s);
  }
  // Polls what the page saw until `done` holds for it.
  json::value wait_for(const std::function<bool(const json::value&)>& done, std::chrono::seconds most) {
    const auto end = Clock::now() + most;
    for (;;) {
      json::value seen = snapshot();
      if (!seen.is_object() || done(seen) || Clock::now() >= end) return seen;
      std::this_thread::sleep_for(400ms);
    }
  }

 private:
  CallRig& rig_;
  int snapshots_ = 0, requests_ = 0;
};

// The relay's health frames of one channel from frame `from` on, as "state detail".
std::vector<std::string> relay_health(const json::value& seen, const std::string& channel, std::size_t from = 0) {
  std::vector<std::string> out;
  const auto& frames = seen.at("frames").as_array();
  for (std::size_t i = from; i < frames.size(); ++i) {
    const auto& f = frames[i].at("frame");
    if (f.at("type") == "recap_stream_health" && f.at("channel") == channel.c_str() &&
        f.at("state") != "stalled" && f.at("detail") != "data resumed")
      out.push_back(std::string(f.at("state").as_string()) + " " + std::string(f.at("detail").as_string()));
  }
  return out;
}

TEST(FaultsHosted, TheProjectRefusingTheJwtDuringACallAndItsAnalysisLosesNothingButTheTranscriptMeanwhile) {
  CallRigOptions options;
  options.page = "long_call.html";
  options.budget = 180s;
  // The project's own refresh hands out JWTs with another "exp" than the sign-in's.
  options.hosted_tables["exp"] = std::to_string(kRefreshExp);
  CallRig rig(options);
  ASSERT_NO_FATAL_FAILURE(rig.start());
  ASSERT_NO_FATAL_FAILURE(rig.set_model_reply(kModelReply));
  ASSERT_NO_FATAL_FAILURE(rig.sign_in());
  HostedRefusal hosted(rig);
  auto& sound = rig.sound();

  const json::value ready = rig.result("ready", 60s);
  ASSERT_TRUE(ready.is_object()) << "the page did not load or open its hub";
  ASSERT_EQ(ready.at("ok"), json::value(true)) << json::serialize(ready);

  // 1. The JWT the backend holds is refused from now on; a refreshed one is not.
  hosted.rest({{"reject_exps", json::array{kSignInExp}}});
  const auto before_call = hosted.refused_total();
  ASSERT_EQ(rig.control({{"go", {{"meeting_id", kMeeting}, {"team_id", kCallTeam}}}}), 204);
  const json::value started = rig.result("started", 30s);
  ASSERT_TRUE(started.is_object()) << "no answer to start_meeting_capture";
  ASSERT_EQ(started.at("ok"), json::value(true)) << json::serialize(started);
  const auto began = Clock::now();
  const auto since = [&] { return std::chrono::duration<double>(Clock::now() - began).count(); };
  std::vector<Said> said;
  const auto say = [&](const char* sink, const char* text) {
    Said s{sink == std::string(PulseRig::kMicSink) ? "me" : "other", since(), 0, text};
    auto player = sound.play_speech(sink, text);
    ASSERT_TRUE(player);
    ASSERT_EQ(player->wait(rig.left(20s)), std::optional<int>(0)) << player->err();
    s.to = since();
    said.push_back(s);
  };
  const auto has_finals = [](std::size_t from, const char* me, const char* other) {
    return [=](const json::value& seen) {
      return finals(seen, "me", from).find(me) != std::string::npos &&
             finals(seen, "other", from).find(other) != std::string::npos;
    };
  };

  json::value seen = hosted.wait_for(
      [](const json::value& s) { return relay_health(s, "mic").size() >= 1 && relay_health(s, "system").size() >= 1; },
      40s);
  ASSERT_TRUE(seen.is_object());
  ASSERT_NO_FATAL_FAILURE(say(PulseRig::kMicSink, "please call the blue harbor office today"));
  ASSERT_NO_FATAL_FAILURE(say(PulseRig::kSpeakerSink, "the customer wants a refund for the order"));
  seen = hosted.wait_for(has_finals(0, "office", "refund"), 20s);
  ASSERT_TRUE(seen.is_object());
  const std::size_t phase_b = frame_count(seen);
  const auto refused_at_start = hosted.refused();
  const std::string logs_a = rig.logs();
  {
    SCOPED_TRACE("refused once at the start");
    EXPECT_EQ(relay_health(seen, "mic"), std::vector<std::string>{"ok "});
    EXPECT_EQ(relay_health(seen, "system"), std::vector<std::string>{"ok "});
    // The vocabulary came in spite of the refusal.
    EXPECT_NE(finals(seen, "me").find("Blue Harbor Logistics"), std::string::npos) << finals(seen, "me");
    EXPECT_NE(finals(seen, "other").find("refund"), std::string::npos) << finals(seen, "other");
    EXPECT_GE(hosted.refused_total() - before_call, 1) << json::serialize(refused_at_start);
    EXPECT_GE(count_of(logs_a, "Supabase JWT refreshed"), 1u);
    EXPECT_EQ(count_of(logs_a, "clearing Supabase tokens"), 0u) << "a refresh was enough";
    EXPECT_EQ(count_of(logs_a, "[vocabulary] failed to load team vocabulary"), 0u);
  }

  // 2. Mid-call the project refuses every JWT. The page asks for its organisations.
  hosted.rest({{"reject_all_jwts", true}});
  const json::value organisations = hosted.request("GET", "/api/norvu/organisations");
  ASSERT_TRUE(organisations.is_object());
  EXPECT_EQ(organisations.at("status"), json::value(200)) << json::serialize(organisations);
  EXPECT_EQ(organisations.at("body"), kNoOrganisations);
  const std::string logs_b = rig.logs();
  EXPECT_GE(count_of(logs_b, "Supabase JWT invalid after refresh attempt — clearing Supabase tokens"), 1u);
  EXPECT_GE(count_of(logs_b, "Recovered Supabase JWT via token refresh"), 1u);
  // The call goes on: the dictation service drops both connections, the relays try again and
  // cannot resolve their address while the project refuses.
  ASSERT_EQ(http_request(rig.tuvren().port(), "POST", "/__control", {{"content-type", "application/json"}},
                         R"({"drop": true})")
                .status,
            200);
  const auto failed_twice = [&](const json::value& s) {
    for (const char* channel : {"mic", "system"}) {
      const auto h = relay_health(s, channel, phase_b);
      if (std::count_if(h.begin(), h.end(), [](const std::string& x) { return x.rfind("reconnecting attempt", 0) == 0; }) < 2)
        return false;
    }
    return true;
  };
  const double refusing_from = since();
  ASSERT_NO_FATAL_FAILURE(say(PulseRig::kMicSink, "my account number is seven four two"));
  seen = hosted.wait_for(failed_twice, 30s);
  ASSERT_TRUE(seen.is_object());
  ASSERT_TRUE(failed_twice(seen)) << json::serialize(seen.at("frames"));
  const std::size_t phase_c = frame_count(seen);

  // The project accepts again: the relays reconnect and the transcript flows again, still
  // with the team's vocabulary.
  hosted.rest({{"reject_all_jwts", false}, {"reject_exps", json::array()}});
  const double refusing_to = since();
  const auto reconnected = [&](const json::value& s) {
    for (const char* channel : {"mic", "system"}) {
      const auto h = relay_health(s, channel, phase_c);
      if (std::find(h.begin(), h.end(), "ok reconnected") == h.end()) return false;
    }
    return true;
  };
  seen = hosted.wait_for(reconnected, 40s);
  ASSERT_TRUE(seen.is_object());
  ASSERT_TRUE(reconnected(seen)) << json::serialize(seen.at("frames"));
  const std::size_t phase_d = frame_count(seen);
  ASSERT_NO_FATAL_FAILURE(say(PulseRig::kMicSink, "please call the blue harbor office today"));
  ASSERT_NO_FATAL_FAILURE(say(PulseRig::kSpeakerSink, "thank you for calling have a nice day"));
  seen = hosted.wait_for(has_finals(phase_d, "office", "nice day"), 20s);
  ASSERT_TRUE(seen.is_object());
  EXPECT_NE(finals(seen, "me", phase_d).find("Blue Harbor Logistics"), std::string::npos) << finals(seen, "me", phase_d);
  EXPECT_NE(finals(seen, "other", phase_d).find("nice day"), std::string::npos) << finals(seen, "other", phase_d);
  // (What was said while the relays could not reconnect may be missing from the transcript:
  // the relays keep only a little audio while they reconnect.)
  const bool said_meanwhile_transcribed = finals(seen, "me").find("seven four two") != std::string::npos;

  ASSERT_EQ(rig.control({{"stop", true}}), 204);
  const json::value call = rig.result("call", 30s);
  ASSERT_TRUE(call.is_object()) << "the page did not end the call";

  // The page's record of it: the desktop's streams to the backend never broke; the relays'
  // health frames tell the story in order; the hub stayed open.
  for (const char* channel : {"mic", "system"}) {
    SCOPED_TRACE(channel);
    std::vector<std::string> states;
    for (const auto& h : call.at("events").as_array())
      if (h.at("event") == "recap-stream-health" && h.at("payload").at("channel") == channel)
        states.emplace_back(h.at("payload").at("state").as_string());
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0], "connecting");
    EXPECT_EQ(states[1], "ok");
    for (std::size_t i = 2; i < states.size(); ++i)
      EXPECT_TRUE(states[i] == "low_audio" || states[i] == "ok") << states[i];
    const auto relay = relay_health(call, channel);
    ASSERT_GE(relay.size(), 5u) << ::testing::PrintToString(relay);
    EXPECT_EQ(relay[0], "ok ");
    EXPECT_EQ(relay[1], "reconnecting upstream closed code=1006 reason=-");
    for (std::size_t i = 2; i + 1 < relay.size(); ++i)
      EXPECT_EQ(relay[i].rfind("reconnecting attempt " + std::to_string(i - 1) + " in ", 0), 0u) << relay[i];
    EXPECT_EQ(relay.back(), "ok reconnected");
  }
  EXPECT_EQ(call.at("hub_opens"), json::value(1));

  // The recording: whole, as long as the call, every sentence in it, also the one said while
  // the relays were down.
  const json::value& stop = call.at("stop");
  ASSERT_EQ(stop.at("ok"), json::value(true)) << json::serialize(stop);
  const double duration = double(stop.at("value").at("duration_ms").to_number<std::int64_t>()) / 1000;
  const fs::path recording = rig.recording(kMeeting);
  const double seconds = expect_whole_recording(recording, duration);
  const auto samples = wav_samples(recording);
  std::ostringstream levels;
  for (const auto& s : said) {
    const double span = s.to - s.from;
    const double level = rms_between(samples, s.from + 0.25 * span, s.to - 0.25 * span);
    levels << s.source << " " << s.from << "-" << s.to << " s rms " << level << "; ";
    EXPECT_GT(level, 300) << s.text << " is missing from the recording";
  }

  // 3. The analysis while the project refuses every JWT: the language-model proxy is not the
  // project, and the organisation is known (the relays resolved it when they reconnected).
  hosted.rest({{"reject_all_jwts", true}});
  const auto refused_before_analysis = hosted.refused_total();
  ASSERT_EQ(rig.control({{"analyze", true}}), 204);
  const json::value analysis = rig.result("analysis", 60s);
  ASSERT_TRUE(analysis.is_object());
  EXPECT_EQ(analysis.at("status"), json::value(200)) << json::serialize(analysis);
  EXPECT_EQ(analysis.at("body"), kAnalysis);
  EXPECT_EQ(hosted.refused_total(), refused_before_analysis) << "the analysis asked the project";
  const std::string analysis_body = json::serialize(analysis.at("request"));
  // A refused request of the page empties the known organisation; the analysis then finds the
  // proxy unavailable, until a request that the project accepts resolves it again.
  const json::value refused_orgs = hosted.request("GET", "/api/norvu/organisations");
  EXPECT_EQ(refused_orgs.at("body"), kNoOrganisations) << json::serialize(refused_orgs);
  const json::value unavailable =
      hosted.request("POST", "/api/phone/analyze", analysis_body);
  EXPECT_EQ(unavailable.at("status"), json::value(500)) << json::serialize(unavailable);
  EXPECT_EQ(unavailable.at("body"),
            R"({"detail":"LLM call failed: Tuvren LLM proxy unavailable. Ensure you are authenticated with )"
            R"(Norvu and an org_id is resolved."})");
  hosted.rest({{"reject_all_jwts", false}});
  const json::value accepted_orgs = hosted.request("GET", "/api/norvu/organisations");
  EXPECT_EQ(accepted_orgs.at("status"), json::value(200));
  EXPECT_NE(std::string(accepted_orgs.at("body").as_string()).find(kCallTeam), std::string::npos)
      << json::serialize(accepted_orgs);
  const json::value again = hosted.request("POST", "/api/phone/analyze", analysis_body);
  EXPECT_EQ(again.at("status"), json::value(200)) << json::serialize(again);
  EXPECT_EQ(again.at("body"), kAnalysis);

  // The user stayed signed in, and no JWT reached a log.
  ASSERT_NO_FATAL_FAILURE(rig.close_program());
  const std::string logs = rig.logs();
  EXPECT_EQ(logs.find("eyJ"), std::string::npos) << "a JWT reached a log";
  expect_no_sanitizer_findings(logs);
  EXPECT_EQ(count_of(logs, "All Norvu tokens cleared from DB"), 0u) << "the user was signed out";

  std::ostringstream sequence;
  for (const char* channel : {"mic", "system"}) {
    sequence << "\n  desktop stream " << channel << ":";
    for (const auto& h : call.at("events").as_array())
      if (h.at("event") == "recap-stream-health" && h.at("payload").at("channel") == channel)
        sequence << " [" << std::string(h.at("payload").at("state").as_string()) << "]";
    sequence << "\n  relay " << channel << ":";
    for (const auto& h : relay_health(call, channel)) sequence << " [" << h << "]";
  }
  // (The backend's lines, counted once: the start-up log holds them too.)
  const std::string err = rig.program().err();
  std::cout << "[fault hosted-401] refused at start " << json::serialize(refused_at_start)
            << "; refused in all " << json::serialize(hosted.refused()) << sequence.str()
            << "\n  hub opened " << call.at("hub_opens")
            << " time(s)\n  page's organisations while refused: " << json::serialize(organisations.at("body"))
            << "\n  analysis while refused: " << analysis.at("status") << ", after a refused request "
            << unavailable.at("status") << ", after an accepted one " << again.at("status")
            << "\n  log lines:";
  for (const char* line : {"Supabase JWT refreshed", "Supabase JWT invalid after refresh attempt",
                           "Recovered Supabase JWT via token refresh", "Token refresh succeeded but no new Supabase token",
                           "Token refresh during Supabase recovery failed", "dictation reconnect attempt",
                           "dictation reconnected", "[vocabulary] failed to load team vocabulary"})
    std::cout << " '" << line << "' x" << count_of(err, line) << ";";
  std::cout << "\n  lost: the transcript of the sentence said while refused (" << refusing_from << " s; refusal "
            << refusing_from << "-" << refusing_to << " s, then until the relays reconnected): "
            << (said_meanwhile_transcribed ? "kept" : "lost") << "; the recording: nothing (" << seconds << " s of "
            << duration << " s; " << levels.str() << ")\n";
}

}  // namespace
}  // namespace norvu::test
