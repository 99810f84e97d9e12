// A whole call through the real programs. The desktop program runs under a private X display
// and session bus on a private sound server, loads its page from the development address and
// starts the real backend on its fixed port; the outside services are fakes on loopback: the
// maker's web application (OAuth), the hosted project (auth and REST, with the team's
// vocabulary), and the Tuvren API service (a dictation service that recognises the speech with
// PocketSphinx, and the language-model proxy).
//
// The test signs in through the callback; the page (pages/whole_call.html) opens "/ws" through
// the bridge and starts the capture; the test speaks one sentence into the virtual microphone
// and another into the speakers; the page collects the live transcript, stops the capture and
// posts the transcript it received to "/api/phone/analyze" through the request bridge. Then
// the recording, the frames, the analysis and the requests the fakes saw are checked.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "integration/desktop/shell/backend_child.h"
#include "support/page_harness.h"
#include "support/child_process.h"
#include "support/display_rig.h"
#include "support/fake_service.h"
#include "support/http_client.h"
#include "support/port_lock.h"
#include "support/pulse_rig.h"
#include "support/test_env.h"
#include "unit/desktop/recap/pipeline/recording_app.h"

namespace norvu::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using shell::test_page::page_result;

constexpr std::uint16_t kBackendPort = 18741;
constexpr std::uint16_t kDevPort = 5173;
constexpr const char* kUser = "user-42";  // the user the fake web application signs in
// The user's team, the active organisation after sign-in (the language-model proxy is
// addressed by it, so it is a UUID).
constexpr const char* kTeam = "5b0c7e2a-3d4f-4a61-9b8e-2f1d0c9a8b7e";
constexpr const char* kMeeting = "call-e2e-1";
// Two sentences of the dictation service's grammar.
constexpr const char* kAgentSays = "please call the blue harbor office today";
constexpr const char* kCustomerSays = "the customer wants a refund for the order";
// What the fake language model answers.
constexpr const char* kModelReply =
    R"({"positive_points": ["Named the Blue Harbor Logistics office", 3],)"
    R"( "negative_points": "none", "summary": "The customer asked for a refund.",)"
    R"( "customer_email": "Hello,\nyour refund is on its way.", "call_disposition": "resolved"})";

// The hosted project's rows: the user's personal account and one team, its vocabulary.
std::map<std::string, std::string> hosted_tables() {
  const std::string team(kTeam), user(kUser);
  return {{"anon_key", "anon"},
          {"rest_accounts",
           R"([{"id":"acc-personal","name":"Agent Smith","email":"agent@example.test","picture_url":null,)"
           R"("slug":null,"is_personal_account":true,"primary_owner_user_id":")" + user + R"("},)"
           R"({"id":")" + team + R"(","name":"Blue Harbor Team","email":null,"picture_url":null,)"
           R"("slug":"blue","is_personal_account":false,"primary_owner_user_id":")" + user + R"("}])"},
          {"rest_accounts_memberships",
           R"([{"account_id":"acc-personal","user_id":")" + user + R"(","account_role":"owner"},)"
           R"({"account_id":")" + team + R"(","user_id":")" + user + R"(","account_role":"member"}])"},
          {"rest_app_phone_team_settings",
           R"([{"team_id":")" + team +
               R"(","vocabulary":[{"term":"Blue Harbor Logistics","sounds_like":["blue harbor"]}]}])"}};
}

std::string query_value(const std::string& url, const std::string& key) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  auto it = u->params().find(key);
  return it == u->params().end() ? std::string() : std::string((*it).value);
}

// The whole run's time: every wait takes at most what is left of it.
class Budget {
 public:
  explicit Budget(std::chrono::seconds total) : end_(Clock::now() + total) {}
  std::chrono::milliseconds left(std::chrono::milliseconds most) const {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
    return std::max(0ms, std::min(most, rest));
  }

 private:
  Clock::time_point end_;
};

// Ends the backend that the program started when the test leaves early (and only that
// process: the pid must still run the backend's executable).
struct BackendReaper {
  fs::path log;
  ~BackendReaper() {
    auto pid = last_backend_pid(log);
    if (!pid) return;
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec);
    if (!ec && fs::equivalent(exe, NORVU_BACKEND_EXE, ec)) ::kill(*pid, SIGKILL);
  }
};

// The root mean square of the recording between two moments (seconds from its start).
double rms_between(const std::vector<std::int16_t>& samples, double from, double to) {
  const auto a = static_cast<std::size_t>(std::max(0.0, from) * 48000);
  const auto b = std::min(samples.size(), static_cast<std::size_t>(std::max(0.0, to) * 48000));
  if (a >= b) return -1;
  double sum = 0;
  for (std::size_t i = a; i < b; ++i) sum += double(samples[i]) * samples[i];
  return std::sqrt(sum / double(b - a));
}

// Runs its action when the test has failed by the time it goes away (however the test left).
struct OnFailure {
  std::function<void()> action;
  ~OnFailure() {
    if (::testing::Test::HasFailure()) action();
  }
};

std::string texts_of(const std::vector<json::object>& updates, const std::string& source, bool final) {
  std::string out;
  for (const auto& f : updates)
    if (f.at("source") == source.c_str() && f.at("is_final").as_bool() == final)
      out += std::string(f.at("text").as_string()) + "|";
  return out;
}

TEST(WholeCall, SpeechOnBothChannelsBecomesTheLiveTranscriptTheRecordingAndTheAnalysis) {
  FixedPortsLock ports_lock({kBackendPort, kDevPort}, 150s);
  ASSERT_TRUE(ports_lock.ok()) << ports_lock.error();
  const Budget budget(90s);
  const auto left = [&](std::chrono::milliseconds most) { return budget.left(most); };

  PulseRig sound;
  ASSERT_TRUE(sound.ok()) << sound.error();
  DisplayRig display;
  ASSERT_TRUE(display.ok()) << display.error();
  FakeService web("norvu_web");
  // The hosted project on another loopback address: not a local project.
  FakeService hosted("supabase_rest", hosted_tables(), nullptr, "127.0.0.2");
  FakeService tuvren("tuvren_api");
  ASSERT_TRUE(web.ok()) << web.logs();
  ASSERT_TRUE(hosted.ok()) << hosted.logs();
  ASSERT_TRUE(tuvren.ok()) << tuvren.logs();
  ASSERT_EQ(http_request(tuvren.port(), "POST", "/__config", {{"content-type", "application/json"}},
                         json::serialize(json::object{{"reply", kModelReply}}))
                .status,
            200);

  ChildOptions page_opts;
  const std::string here = std::string(NORVU_SOURCE_DIR) + "/tests/integration/desktop/call";
  page_opts.argv = {NORVU_PYTHON, "-u", here + "/call_page_server.py", here + "/pages/whole_call.html"};
  ChildProcess page(page_opts);
  ASSERT_TRUE(page.wait_for_out("READY", left(20s))) << page.err();
  const auto control = [&](const json::object& word) {
    return http_request(kDevPort, "POST", "/control", {{"content-type", "application/json"}},
                        json::serialize(word));
  };
  const auto result = [&](const std::string& name, std::chrono::milliseconds most) -> json::value {
    if (!page.wait_for_out("RESULT " + name + " ", left(most))) return nullptr;
    return page_result(page.out(), name);
  };

  // The program with its backend in a resource folder, its data in this test's folders.
  TempDir dir{"norvu-call"};
  const fs::path backend_exe = dir / "resources" / "backend" / "main" / "main";
  fs::create_directories(backend_exe.parent_path());
  fs::create_symlink(NORVU_BACKEND_EXE, backend_exe);
  for (const char* sub : {"home", "data", "config", "run", "appdata"}) fs::create_directories(dir / sub);
  ChildOptions o;
  o.argv = {NORVU_DESKTOP_EXE};
  o.env = display.env();
  for (const auto& [k, v] : sound.env()) o.env[k] = v;
  o.env["HOME"] = (dir / "home").string();
  o.env["XDG_DATA_HOME"] = (dir / "data").string();
  o.env["XDG_CONFIG_HOME"] = (dir / "config").string();
  o.env["XDG_RUNTIME_DIR"] = (dir / "run").string();
  o.env["APPDATA"] = (dir / "appdata").string();
  o.env["NORVU_PHONE_RESOURCE_DIR"] = (dir / "resources").string();
  o.env["NORVU_CLIENT_ID"] = "norvu-phone-desktop";
  o.env["NORVU_OAUTH_URL"] = web.base_url() + "/";
  o.env["NORVU_SUPABASE_URL"] = hosted.base_url();
  o.env["NORVU_SUPABASE_ANON_KEY"] = "anon";
  o.env["NORVU_BACKEND_URL"] = tuvren.base_url() + "/";
  o.cwd = dir.path().string();  // no backend folder here: only the resource folder's
  const fs::path app_data = dir / "data" / "com.norvu.phone";
  BackendReaper reaper{app_data / "backend-startup.log"};
  ChildProcess app(o);
  const auto logs = [&] {
    return app.err() + "\n--- start-up log:\n" +
           (fs::exists(reaper.log) ? read_file(reaper.log) : std::string());
  };
  const OnFailure diagnostics{[&] {
    std::cout << "--- program:\n" << logs() << "\n--- dictation connections:\n"
              << http_get(tuvren.port(), "/__dictation").body << "\n--- page server:\n" << page.out()
              << "\n--- fakes:\n" << tuvren.logs() << hosted.logs() << web.logs() << "\n";
  }};

  // Sign-in through the callback, as the browser would come back to it.
  ASSERT_TRUE(wait_for_port(kBackendPort, left(60s))) << "the backend did not come up";
  const auto authorize = http_get(kBackendPort, "/api/norvu/authorize", {{"accept", "application/json"}});
  ASSERT_EQ(authorize.status, 200) << authorize.body;
  const std::string state = query_value(std::string(json::parse(authorize.body).at("url").as_string()), "state");
  ASSERT_FALSE(state.empty()) << authorize.body;
  const auto callback =
      http_get(kBackendPort, "/api/norvu/callback?code=the-code&state=" + state + "&format=json");
  ASSERT_EQ(callback.status, 200) << callback.body;
  ASSERT_EQ(callback.body, R"({"success":true})");

  // The page's hub is up: the call starts.
  const json::value ready = result("ready", 60s);
  ASSERT_TRUE(ready.is_object()) << "the page did not load or open its hub";
  ASSERT_EQ(ready.at("ok"), json::value(true)) << json::serialize(ready);
  ASSERT_EQ(control({{"go", {{"meeting_id", kMeeting}, {"team_id", kTeam}}}}).status, 204);
  const json::value started = result("started", 30s);
  ASSERT_TRUE(started.is_object()) << "no answer to start_meeting_capture";
  const auto capture_began = Clock::now();
  ASSERT_EQ(started.at("ok"), json::value(true)) << json::serialize(started);
  const fs::path recording = dir / "appdata" / "com.norvu.phone" / "recordings" / "call-e2e-1.wav";
  EXPECT_EQ(json::serialize(started.at("value")),
            R"({"recording":true,"paused":false,"meeting_id":"call-e2e-1","duration_ms":0,"file_path":)" +
                json::serialize(json::value(recording.string())) + "}");
  const json::value relays = result("relays", 40s);
  ASSERT_TRUE(relays.is_object());
  ASSERT_EQ(relays.at("ok"), json::value(true)) << json::serialize(relays);

  // The agent speaks, then the customer.
  const auto since_start = [&] { return std::chrono::duration<double>(Clock::now() - capture_began).count(); };
  struct Spoken {
    double from = 0, to = 0;
  };
  const auto speak = [&](const char* sink, const char* text, Spoken& when) {
    auto player = sound.play_speech(sink, text);
    ASSERT_TRUE(player);
    when.from = since_start();
    auto status = player->wait(left(20s));
    when.to = since_start();
    ASSERT_EQ(status, std::optional<int>(0)) << player->err();
  };
  Spoken agent, customer;
  const double quiet_until = since_start();
  speak(PulseRig::kMicSink, kAgentSays, agent);
  ASSERT_FALSE(HasFailure());
  std::this_thread::sleep_for(1s);
  speak(PulseRig::kSpeakerSink, kCustomerSays, customer);
  ASSERT_FALSE(HasFailure());

  // The page stops the capture once it has the final texts of both sides (or when told).
  json::value call = result("call", 30s);
  if (!call.is_object()) {
    control({{"stop", true}});
    call = result("call", 15s);
  }
  ASSERT_TRUE(call.is_object()) << "the page did not end the call";

  // The live transcript on the page's "/ws".
  std::vector<json::object> updates;
  bool relay_failed = false;
  for (const auto& f : call.at("frames").as_array()) {
    const auto& frame = f.as_object();
    if (frame.at("type") == "transcription_update") updates.push_back(frame);
    // (The customer's side is silent at first, so its "stalled" frame may come; no relay
    // fails or reconnects.)
    if (frame.at("type") == "recap_stream_health" &&
        (frame.at("state") == "failed" || frame.at("state") == "reconnecting"))
      relay_failed = true;
  }
  EXPECT_FALSE(relay_failed) << json::serialize(call.at("frames"));
  for (const auto& u : updates) {
    EXPECT_EQ(u.at("recap_id"), kMeeting) << json::serialize(u);
    EXPECT_TRUE(u.at("source") == "me" || u.at("source") == "other") << json::serialize(u);
  }
  const std::string me = texts_of(updates, "me", true), other = texts_of(updates, "other", true);
  SCOPED_TRACE("me: " + me + "\nother: " + other);
  // The team's vocabulary corrected the recognised "blue harbor" on the agent's channel.
  EXPECT_NE(me.find("Blue Harbor Logistics"), std::string::npos);
  EXPECT_NE(me.find("office"), std::string::npos);
  EXPECT_NE(other.find("refund"), std::string::npos);
  EXPECT_NE(other.find("order"), std::string::npos);
  EXPECT_EQ(other.find("office"), std::string::npos) << "the agent's words reached the customer's channel";
  EXPECT_EQ(me.find("refund"), std::string::npos) << "the customer's words reached the agent's channel";
  EXPECT_FALSE(texts_of(updates, "me", false).empty()) << "no interim texts while the agent spoke";

  // Both streams connected once and stayed up; the capture ran while the page asked.
  for (const char* channel : {"mic", "system"}) {
    SCOPED_TRACE(channel);
    std::vector<std::string> states;
    for (const auto& h : call.at("stream_health").as_array())
      if (h.at("channel") == channel) states.emplace_back(h.at("state").as_string());
    // The customer's side, silent for most of the call, may also report a quiet source.
    ASSERT_GE(states.size(), 2u) << json::serialize(call.at("stream_health"));
    EXPECT_EQ(states[0], "connecting");
    EXPECT_EQ(states[1], "ok");
    for (std::size_t i = 2; i < states.size(); ++i)
      EXPECT_TRUE(states[i] == "low_audio" && std::string(channel) == "system")
          << json::serialize(call.at("stream_health"));
  }
  EXPECT_EQ(call.at("status").at("value").at("recording"), json::value(true)) << json::serialize(call.at("status"));

  // The stop's record and the recording: its length, and both voices in the sum.
  const json::value& stop = call.at("stop");
  ASSERT_EQ(stop.at("ok"), json::value(true)) << json::serialize(stop);
  const json::object& status = stop.at("value").as_object();
  EXPECT_EQ(status.at("recording"), json::value(false));
  EXPECT_EQ(status.at("paused"), json::value(false));
  EXPECT_EQ(status.at("meeting_id"), kMeeting);
  EXPECT_EQ(status.at("file_path"), recording.string().c_str());
  const double duration = double(status.at("duration_ms").to_number<std::int64_t>()) / 1000;
  EXPECT_GT(duration, customer.to - 1.0);
  ASSERT_TRUE(fs::exists(recording));
  const auto bytes = read_bytes(recording);
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(le32(bytes, 40), bytes.size() - 44) << "the data size field";
  EXPECT_EQ(le32(bytes, 4), bytes.size() - 8) << "the RIFF size field";
  EXPECT_EQ(le32(bytes, 24), 48000u);
  const auto samples = wav_samples(recording);
  const double seconds = double(samples.size()) / 48000;
  // Audio goes on reaching the recording while the stop ends the captures.
  EXPECT_GT(seconds, duration - 1.0) << "duration_ms " << duration;
  EXPECT_LT(seconds, duration + 2.0) << "duration_ms " << duration;
  const auto middle = [&](const Spoken& s) {
    const double span = s.to - s.from;
    return rms_between(samples, s.from + 0.25 * span, s.to - 0.25 * span);
  };
  const double silence = rms_between(samples, 0.2, quiet_until - 0.2);
  const double agent_level = middle(agent), customer_level = middle(customer);
  EXPECT_GT(agent_level, 300) << "the microphone's voice is missing from the recording";
  EXPECT_GT(customer_level, 300) << "the speakers' voice is missing from the recording";
  EXPECT_LT(silence, 100) << "before anyone spoke";

  // The analysis of the transcript the page received, through the fake language model.
  const json::value analysis = result("analysis", 30s);
  ASSERT_TRUE(analysis.is_object()) << "the page did not post the analysis";
  ASSERT_EQ(analysis.at("status"), json::value(200)) << json::serialize(analysis);
  EXPECT_EQ(analysis.at("body").as_string(),
            R"({"positive_points":["Named the Blue Harbor Logistics office"],"negative_points":[],)"
            R"("summary":"The customer asked for a refund.","customer_email":"Hello,\nyour refund is on its way.",)"
            R"("call_disposition":"resolved"})");
  const json::value requests = json::parse(tuvren.requests_json());
  const json::object* completion = nullptr;
  for (const auto& r : requests.as_array())
    if (r.at("path").as_string() == "/openai-proxy/" + std::string(kTeam) + "/chat/completions")
      completion = &r.as_object();
  ASSERT_TRUE(completion) << json::serialize(requests);
  EXPECT_EQ(std::string(completion->at("headers").at("Authorization").as_string()).rfind("Bearer eyJ", 0), 0u);
  const json::value sent = json::parse(completion->at("body").as_string());
  const std::string user(sent.at("messages").at(1).at("content").as_string());
  SCOPED_TRACE(user);
  EXPECT_EQ(user.rfind("Language: en\n\nDuration (seconds): ", 0), 0u);
  EXPECT_NE(user.find("\n[AGENT] "), std::string::npos);
  EXPECT_NE(user.find("Blue Harbor Logistics"), std::string::npos);
  EXPECT_NE(user.find("\n[CUSTOMER] "), std::string::npos);
  EXPECT_NE(user.find("refund"), std::string::npos);
  EXPECT_NE(std::string(sent.at("messages").at(0).at("content").as_string()).find(" in English. This is"),
            std::string::npos);

  // The dictation service had one connection per channel, as the signed-in user of the team,
  // with the desktop's frames.
  const json::value dictation = json::parse(http_get(tuvren.port(), "/__dictation").body);
  ASSERT_EQ(dictation.as_array().size(), 2u) << json::serialize(dictation);
  for (const auto& c : dictation.as_array()) {
    SCOPED_TRACE(json::serialize(c));
    EXPECT_EQ(c.at("path").as_string(), "/voice/dictation/" + std::string(kTeam) + "/" + kUser);
    EXPECT_EQ(std::string(c.at("query").as_string()).rfind("language=en&", 0), 0u);
    EXPECT_GT(c.at("binary_bytes").as_int64(), 48000 * 2);
    EXPECT_LE(c.at("max_frame").as_int64(), 5760);
    EXPECT_EQ(c.at("odd_frames").as_int64(), 0);
  }

  // Closing the window ends the program and its backend; no log holds the hosted JWT.
  auto window = display.wait_for_window(app.pid(), left(20s));
  ASSERT_TRUE(window);
  ASSERT_TRUE(display.request_close(*window));
  EXPECT_EQ(app.wait(left(30s)), std::optional<int>(0));
  const auto backend_pid = last_backend_pid(reaper.log);
  ASSERT_TRUE(backend_pid);
  EXPECT_TRUE(wait_until([&] { return process_gone(*backend_pid); }, left(10s))) << "the backend outlived the program";
  EXPECT_EQ(logs().find("eyJ"), std::string::npos) << "a JWT reached a log";
  // (In the sanitizer build both programs report there.)
  for (const char* finding : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"})
    EXPECT_EQ(logs().find(finding), std::string::npos) << finding;
  std::cout << "[whole call] agent " << agent.from << "-" << agent.to << " s rms " << agent_level
            << "; customer " << customer.from << "-" << customer.to << " s rms " << customer_level
            << "; silence rms " << silence << "; recording " << seconds << " s, duration_ms "
            << duration * 1000 << "\n";
}

}  // namespace
}  // namespace norvu::test
