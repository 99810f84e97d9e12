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

#include <boost/json.hpp>

#include <iostream>
#include <thread>

#include "integration/desktop/call/call_rig.h"
#include "unit/desktop/recap/pipeline/recording_app.h"

namespace norvu::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kMeeting = "call-e2e-1";
constexpr const char* kAgentSays = kCallAgentSays;
constexpr const char* kCustomerSays = kCallCustomerSays;
// What the fake language model answers.
constexpr const char* kModelReply =
    R"({"positive_points": ["Named the Blue Harbor Logistics office", 3],)"
    R"( "negative_points": "none", "summary": "The customer asked for a refund.",)"
    R"( "customer_email": "Hello,\nyour refund is on its way.", "call_disposition": "resolved"})";

std::string texts_of(const std::vector<json::object>& updates, const std::string& source, bool final) {
  std::string out;
  for (const auto& f : updates)
    if (f.at("source") == source.c_str() && f.at("is_final").as_bool() == final)
      out += std::string(f.at("text").as_string()) + "|";
  return out;
}

TEST(WholeCall, SpeechOnBothChannelsBecomesTheLiveTranscriptTheRecordingAndTheAnalysis) {
  CallRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  ASSERT_NO_FATAL_FAILURE(rig.set_model_reply(kModelReply));
  ASSERT_NO_FATAL_FAILURE(rig.sign_in());
  const auto left = [&](std::chrono::milliseconds most) { return rig.left(most); };
  const auto result = [&](const std::string& name, std::chrono::milliseconds most) {
    return rig.result(name, most);
  };
  const auto control = [&](const json::object& word) { return rig.control(word); };
  auto& sound = rig.sound();
  auto& tuvren = rig.tuvren();

  // The page's hub is up: the call starts.
  const json::value ready = result("ready", 60s);
  ASSERT_TRUE(ready.is_object()) << "the page did not load or open its hub";
  ASSERT_EQ(ready.at("ok"), json::value(true)) << json::serialize(ready);
  ASSERT_EQ(control({{"go", {{"meeting_id", kMeeting}, {"team_id", kCallTeam}}}}), 204);
  const json::value started = result("started", 30s);
  ASSERT_TRUE(started.is_object()) << "no answer to start_meeting_capture";
  const auto capture_began = Clock::now();
  ASSERT_EQ(started.at("ok"), json::value(true)) << json::serialize(started);
  const fs::path recording = rig.recording(kMeeting);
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
  // A quiet second first: nothing plays on the computer, so the system audio stalls and the
  // recording holds the microphone alone.
  std::this_thread::sleep_for(1s);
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
  // Until the stall (500 ms without system audio) the microphone waits in its processing queue,
  // which keeps its last 200 ms: the 300 ms it dropped are missing from the recording's start,
  // so the recording runs that much ahead of the call's clock. (It drops as much again once the
  // customer has spoken and the system audio stalls once more.)
  constexpr double kHeldBackAtStart = 0.3;
  const double mic_dropped = double(mixer_final_count(rig.logs(), "mic_drops")) / 48000;
  EXPECT_GT(mic_dropped, kHeldBackAtStart - 0.05)
      << "nothing played at first, yet no microphone audio was held back";
  const double silence = rms_between(samples, 0.2, quiet_until - kHeldBackAtStart - 0.2);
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
    if (r.at("path").as_string() == "/openai-proxy/" + std::string(kCallTeam) + "/chat/completions")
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
    EXPECT_EQ(c.at("path").as_string(), "/voice/dictation/" + std::string(kCallTeam) + "/" + kCallUser);
    EXPECT_EQ(std::string(c.at("query").as_string()).rfind("language=en&", 0), 0u);
    EXPECT_GT(c.at("binary_bytes").as_int64(), 48000 * 2);
    EXPECT_LE(c.at("max_frame").as_int64(), 5760);
    EXPECT_EQ(c.at("odd_frames").as_int64(), 0);
  }

  // Closing the window ends the program and its backend; no log holds the hosted JWT.
  ASSERT_NO_FATAL_FAILURE(rig.close_program());
  EXPECT_EQ(rig.logs().find("eyJ"), std::string::npos) << "a JWT reached a log";
  // (In the sanitizer build both programs report there.)
  for (const char* finding : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"})
    EXPECT_EQ(rig.logs().find(finding), std::string::npos) << finding;
  std::cout << "[whole call] agent " << agent.from << "-" << agent.to << " s rms " << agent_level
            << "; customer " << customer.from << "-" << customer.to << " s rms " << customer_level
            << "; silence rms " << silence << "; recording " << seconds << " s, duration_ms "
            << duration * 1000 << "\n";
}

}  // namespace
}  // namespace norvu::test
