// The recap route and its dictation relay through the real backend process: the refusals
// before accepting, the upstream address, the health frames on "/ws" when the dictation
// service (a fake that recognises speech with PocketSphinx) refuses, closes, drops or comes
// back, the stall watcher, and a call's speech streamed as the desktop streams it whose
// transcript reaches a "/ws" client.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "integration/backend/frame/backend_process.h"
#include "support/fake_service.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "unit/backend/signin/signin_test_util.h"

namespace norvu::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The signed-in user of the hosted project's fake (the JWT's "sub") and one of their team
// organisations, the stored choice.
constexpr const char* kOrg = "org-b";
constexpr const char* kUser = "user-42";

json::value parse(const std::string& s) {
  boost::system::error_code ec;
  auto v = json::parse(s, ec);
  return ec ? json::value() : v;
}

// A "/ws" client that keeps every frame it has read.
class Hub {
 public:
  explicit Hub(const BackendProcess& b) {
    std::string error;
    ok_ = ws_.connect(b.port(), "/ws?token=" + b.token(), &error);
    EXPECT_TRUE(ok_) << error;
  }
  // Reads until `pred` holds for a frame (kept either way) or the time is up.
  std::optional<json::object> wait_for(const std::function<bool(const json::object&)>& pred,
                                       std::chrono::milliseconds timeout = 15s) {
    for (auto& f : frames_)
      if (pred(f) && !std::count(taken_.begin(), taken_.end(), &f - frames_.data())) {
        taken_.push_back(&f - frames_.data());
        return f;
      }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = ws_.read(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!m) break;
      auto v = parse(m->data);
      if (!v.is_object()) continue;
      frames_.push_back(v.as_object());
      if (pred(frames_.back())) {
        taken_.push_back(frames_.size() - 1);
        return frames_.back();
      }
    }
    return std::nullopt;
  }
  std::optional<json::object> health(const std::string& channel, const std::string& state,
                                     const std::string& detail_prefix,
                                     std::chrono::milliseconds timeout = 15s) {
    return wait_for(
        [&](const json::object& f) {
          return f.at("type") == "recap_stream_health" && f.at("channel") == channel.c_str() &&
                 f.at("state") == state.c_str() &&
                 std::string(f.at("detail").as_string()).rfind(detail_prefix, 0) == 0;
        },
        timeout);
  }
  const std::vector<json::object>& frames() const { return frames_; }

 private:
  WsClient ws_;
  bool ok_ = false;
  std::vector<json::object> frames_;
  std::vector<std::size_t> taken_;
};

double delay_of(const json::object& attempt_frame) {
  // "attempt {n} in {delay:.2f}s"
  std::string d(attempt_frame.at("detail").as_string());
  return std::stod(d.substr(d.find(" in ") + 4));
}

class RecapRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    dictation_ = std::make_unique<FakeService>("dictation");
    ASSERT_TRUE(dictation_->ok()) << dictation_->logs();
    // The hosted project (on another loopback address, so it is not a local project): the
    // organisation resolution and the team's vocabulary.
    // The team "org-a" (one of the user's) has a vocabulary entry for a phrase of the test speech.
    hosted_ = std::make_unique<FakeService>(
        "supabase_rest",
        std::map<std::string, std::string>{
            {"anon_key", "anon"},
            {"rest_app_phone_team_settings",
             R"([{"team_id":"org-a","vocabulary":[{"term":"Blue Harbor Logistics","sounds_like":["blue harbor"]}]}])"}},
        nullptr, "127.0.0.2");
    ASSERT_TRUE(hosted_->ok()) << hosted_->logs();
  }

  // A signed-in backend whose dictation service is the fake.
  void start(bool signed_in = true, std::string backend_url = {}) {
    if (backend_url.empty()) backend_url = dictation_->base_url() + "/";
    jwt_ = signin_test::jwt_with(4102444800, "aal1");
    if (signed_in) {
      write_rows(data_.path() / "data" / "zeph.db",
                 {{"norvu_access_token", "access-1"},
                  {"norvu_refresh_token", "refresh-1"},
                  {"norvu_token_expires_at", "4102444800.0"},
                  {"norvu_user_id", kUser},
                  {"norvu_username", "agent"},
                  {"norvu_supabase_access_token", jwt_},
                  {"norvu_supabase_refresh_token", "sb-refresh-1"},
                  {"norvu_supabase_expires_at", "4102444800"},
                  {"active_org_id", kOrg}});
    }
    BackendProcess::Options o;
    o.env = {{"NORVU_CLIENT_ID", "norvu-phone-desktop"},
             {"NORVU_OAUTH_URL", "http://127.0.0.1:9/"},
             {"NORVU_SUPABASE_URL", hosted_->base_url()},
             {"NORVU_SUPABASE_ANON_KEY", "anon"},
             {"NORVU_BACKEND_URL", backend_url},
             {"XDG_CONFIG_HOME", config_.path().string()}};
    if (!ca_file_.empty()) o.env["SSL_CERT_FILE"] = ca_file_;
    auto dir = data_.path() / "data";
    backend_ = std::make_unique<BackendProcess>(o, &dir);
    ASSERT_TRUE(backend_->proc().running()) << backend_->err();
  }

  void TearDown() override {
    if (backend_ && !jwt_.empty()) {
      const std::string logs = backend_->out() + backend_->err();
      EXPECT_EQ(logs.find(jwt_), std::string::npos) << "the access token reached a log";
      EXPECT_EQ(logs.find("eyJ"), std::string::npos) << "a JWT reached a log";
      EXPECT_EQ(logs.find(backend_->token()), std::string::npos) << "the backend token reached a log";
    }
  }

  bool open_recap(WsClient& ws, const std::string& channel, const std::string& query = "recap_id=rec-1") {
    std::string error;
    const bool ok = ws.connect(backend_->port(), "/ws/recap/" + channel + "?" + query +
                                                     (query.empty() ? "" : "&") + "token=" + backend_->token(),
                               &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }

  // A signed-in backend, a "/ws" client, and one recap stream whose relay is up.
  Hub& started_and_connected(WsClient& ws, const std::string& channel) {
    start();
    hub_ = std::make_unique<Hub>(*backend_);
    if (open_recap(ws, channel)) {
      EXPECT_TRUE(hub_->health(channel, "ok", ""));
    }
    return *hub_;
  }

  json::array connections() {
    auto res = http_get(dictation_->port(), "/__dictation");
    auto v = parse(res.body);
    return v.is_array() ? v.as_array() : json::array();
  }
  void control(const std::string& body) {
    auto res = http_request(dictation_->port(), "POST", "/__control",
                            {{"content-type", "application/json"}}, body);
    ASSERT_EQ(res.status, 200) << res.body;
  }
  std::size_t open_connections() {
    std::size_t n = 0;
    for (auto& c : connections())
      if (c.as_object().at("refused") == false && c.as_object().at("open") == true) ++n;
    return n;
  }

  std::unique_ptr<FakeService> dictation_, hosted_;
  TempDir data_{"norvu-relay-data"};
  TempDir config_{"norvu-relay-config"};
  std::string jwt_, ca_file_;
  std::unique_ptr<BackendProcess> backend_;
  std::unique_ptr<Hub> hub_;
};

TEST_F(RecapRelay, WrongTokenAndUnknownChannelAreRefusedBeforeAccepting) {
  start();
  struct Case {
    std::string target;
    int code;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"/ws/recap/mic?token=wrong", 1008, ""},
      {"/ws/recap/mic", 1008, ""},
      {"/ws/recap/other?token=wrong", 1008, ""},  // the token is looked at first
      {"/ws/recap/other?token=" + backend_->token(), 4400, "unknown channel 'other'"},
      {"/ws/recap/MIC?token=" + backend_->token(), 4400, "unknown channel 'MIC'"},
  };
  for (const auto& [what, token] : near_miss_tokens(backend_->token())) {
    cases.push_back({"/ws/recap/mic?token=" + token, 1008, ""});
    cases.push_back({"/ws/recap/system?token=" + token, 1008, ""});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.target);
    WsClient ws;
    std::string error;
    ASSERT_TRUE(ws.connect(backend_->port(), c.target, &error)) << error;
    EXPECT_FALSE(ws.read(5s));
    EXPECT_EQ(ws.close_code(), c.code);
    EXPECT_EQ(ws.close_reason(), c.reason);
  }
  EXPECT_EQ(connections().size(), 0u);  // no relay was made
}

TEST_F(RecapRelay, SignedOutConnectionsFailWith1011AndAFailedFrame) {
  start(/*signed_in=*/false);
  Hub hub(*backend_);
  WsClient ws;
  ASSERT_TRUE(open_recap(ws, "mic"));
  EXPECT_FALSE(ws.read(10s));
  EXPECT_EQ(ws.close_code(), 1011);
  EXPECT_EQ(ws.close_reason(), "dictation relay unavailable");
  auto f = hub.health("mic", "failed", "initial connect failed");
  ASSERT_TRUE(f);
  EXPECT_EQ(json::serialize(*f).rfind(R"({"type":"recap_stream_health","channel":"mic","state":"failed","detail":"initial connect failed","ts":")", 0), 0u);
  EXPECT_EQ(connections().size(), 0u);
  EXPECT_EQ(backend_->err().find("dictation connect failed"), std::string::npos);
}

TEST_F(RecapRelay, UpstreamAddressCarriesTheIdsLanguageAndToken) {
  start();
  struct Case {
    std::string channel, query, language;
  };
  std::vector<Case> cases = {
      {"mic", "recap_id=r1&language=EN-US&team_id=t1", "en-us"},
      {"system", "recap_id=r2&language=&team_id=", "fr"},
      {"mic", "", "fr"},
  };
  Hub hub(*backend_);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    SCOPED_TRACE(c.channel + "?" + c.query);
    WsClient ws;
    ASSERT_TRUE(open_recap(ws, c.channel, c.query));
    ASSERT_TRUE(hub.health(c.channel, "ok", ""));
    auto all = connections();
    ASSERT_EQ(all.size(), i + 1);
    auto& rec = all[i].as_object();
    EXPECT_EQ(rec.at("path"), "/voice/dictation/org-b/user-42");
    // The hosted JWT held at that moment (the start-up refreshes the stored one): form
    // encoding leaves a JWT as it is.
    const std::string prefix = "language=" + c.language + "&intelligent_correction=false&stt=soniox&token=eyJ";
    const std::string query(rec.at("query").as_string());
    EXPECT_EQ(query.rfind(prefix, 0), 0u) << query;
    EXPECT_EQ(std::count(query.begin(), query.end(), '.'), 2) << query;
    ws.close();
    ASSERT_TRUE(wait_until([&] { return open_connections() == 0; }, 10s));
  }
}

TEST_F(RecapRelay, UpstreamEndsAreReportedAndTheRelayReconnects) {
  WsClient ws;
  Hub& hub = started_and_connected(ws, "mic");
  ASSERT_FALSE(HasFailure());
  struct Case {
    std::string control, detail;
  };
  std::vector<Case> cases = {
      {R"({"close":{"code":4001,"reason":"quota exceeded"}})", "upstream closed code=4001 reason=quota exceeded"},
      {R"({"close":{"code":1011,"reason":""}})", "upstream closed code=1011 reason=-"},
      {R"({"close":{"code":1000,"reason":"done"}})", "upstream closed code=None reason=-"},
      {R"({"close":{"code":1001,"reason":""}})", "upstream closed code=None reason=-"},
      {R"({"drop":true})", "upstream closed code=1006 reason=-"},
      {R"({"send":["[1,2,3]"]})", "upstream closed code=None reason=-"},  // a read error
      // Over the 8 MiB limit: this side ends the connection, no close frame came.
      {R"({"send_big":8388609})", "upstream closed code=1006 reason=-"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.control);
    control(c.control);
    ASSERT_TRUE(hub.health("mic", "reconnecting", c.detail));
    auto attempt = hub.health("mic", "reconnecting", "attempt 1 in ");
    ASSERT_TRUE(attempt);
    EXPECT_GE(delay_of(*attempt), 0.5);
    EXPECT_LE(delay_of(*attempt), 1.0);
    ASSERT_TRUE(hub.health("mic", "ok", "reconnected"));
  }
  EXPECT_TRUE(backend_->proc().wait_for_err("[Recap WS/mic] dictation read loop error: ", 1s));
  EXPECT_TRUE(backend_->proc().wait_for_err(
      "[Recap WS/mic] dictation ws closed (code=4001, reason=quota exceeded); will reconnect", 1s));
  EXPECT_TRUE(backend_->proc().wait_for_err("[Recap WS/mic] dictation ws lost: ", 1s));
  // The desktop's stream is still up, and audio still reaches the service.
  ASSERT_TRUE(ws.send_binary(std::string(5760, '\0')));
  ASSERT_TRUE(wait_until(
      [&] {
        auto all = connections();
        return !all.empty() && all.back().as_object().at("binary_frames").as_int64() >= 1;
      },
      10s));
}

TEST_F(RecapRelay, ACloseReasonOfTheServiceCannotForgeLogLines) {
  WsClient ws;
  Hub& hub = started_and_connected(ws, "mic");
  ASSERT_FALSE(HasFailure());
  control(R"({"close":{"code":4000,"reason":"bye\nINJECT line\r\u0000"}})");
  ASSERT_TRUE(hub.health("mic", "reconnecting", "upstream closed code=4000"));
  ASSERT_TRUE(backend_->proc().wait_for_err("[Recap WS/mic] dictation ws closed (code=4000, reason=", 5s));
  const std::string err = backend_->err();
  EXPECT_EQ(err.find("\nINJECT"), std::string::npos) << err;
  EXPECT_NE(err.find("reason=bye\\nINJECT line\\r\\x00"), std::string::npos) << err;
}

TEST_F(RecapRelay, RefusedAttemptsWaitLongerEachTime) {
  WsClient ws;
  Hub& hub = started_and_connected(ws, "system");
  ASSERT_FALSE(HasFailure());
  control(R"({"refuse":2,"drop":true})");
  ASSERT_TRUE(hub.health("system", "reconnecting", "upstream closed code=1006"));
  const std::vector<std::pair<double, double>> ranges = {{0.5, 1.0}, {1.0, 1.5}, {2.0, 2.5}};
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    SCOPED_TRACE(i + 1);
    auto f = hub.health("system", "reconnecting", "attempt " + std::to_string(i + 1) + " in ");
    ASSERT_TRUE(f);
    EXPECT_GE(delay_of(*f), ranges[i].first);
    EXPECT_LE(delay_of(*f), ranges[i].second);
  }
  ASSERT_TRUE(hub.health("system", "ok", "reconnected"));
  EXPECT_TRUE(backend_->proc().wait_for_err("[Recap WS/system] dictation connect failed: handshake: server answered 503", 1s))
      << backend_->err();
}

TEST_F(RecapRelay, StallWatcherReportsAGapInTheAudioAndItsEnd) {
  WsClient ws;
  Hub& hub = started_and_connected(ws, "mic");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(ws.send_binary(std::string(5760, '\0')));
  ws.send_text(R"({"type":"end_of_speech"})");  // text does not count as audio
  auto stalled = hub.health("mic", "stalled", "no inbound audio for ", 15s);
  ASSERT_TRUE(stalled);
  std::string detail(stalled->at("detail").as_string());
  const double seconds = std::stod(detail.substr(std::string("no inbound audio for ").size()));
  EXPECT_GE(seconds, 5.0);
  EXPECT_LT(seconds, 7.0);
  EXPECT_EQ(detail.back(), 's');
  // Only once while the gap lasts.
  EXPECT_FALSE(hub.health("mic", "stalled", "", 2500ms));
  ASSERT_TRUE(ws.send_binary(std::string(5760, '\0')));
  ASSERT_TRUE(hub.health("mic", "ok", "data resumed", 5s));
  // The socket was never closed under the desktop (which answers no pings).
  EXPECT_FALSE(ws.closed());
}

TEST_F(RecapRelay, OddFramesAreDroppedAndControlTextsForwarded) {
  WsClient ws;
  started_and_connected(ws, "mic");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(ws.send_binary(std::string(3, '\x01')));
  ASSERT_TRUE(ws.send_binary(std::string(5760, '\x01')));
  ASSERT_TRUE(ws.send_text(R"({"type":"end_of_speech"})"));
  ASSERT_TRUE(wait_until(
      [&] {
        auto all = connections();
        return !all.empty() && !all.back().as_object().at("texts").as_array().empty();
      },
      10s));
  auto rec = connections().back().as_object();
  EXPECT_EQ(rec.at("binary_frames").as_int64(), 1);
  EXPECT_EQ(rec.at("binary_bytes").as_int64(), 5760);
  EXPECT_EQ(rec.at("texts").as_array().at(0), R"({"type":"end_of_speech"})");
  EXPECT_TRUE(backend_->proc().wait_for_err("[Recap WS/mic] odd byte count 3 dropped", 1s));
}

TEST_F(RecapRelay, VerifiedTlsToTheDictationService) {
  trust_test_ca();
  ASSERT_FALSE(test_ca().ca_file.empty());
  ca_file_ = test_ca().ca_file;
  struct Case {
    const char* name;
    FakeService::Tls tls;
    bool ok;
  };
  std::vector<Case> cases = {{"certificate for 127.0.0.1", test_ca().tls(), true},
                             {"certificate for another host", {test_ca().other_cert_file, test_ca().other_key_file}, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService secure("dictation", {}, &c.tls);
    ASSERT_TRUE(secure.ok()) << secure.logs();
    backend_.reset();
    start(true, "https://127.0.0.1:" + std::to_string(secure.port()));
    Hub hub(*backend_);
    WsClient ws;
    ASSERT_TRUE(open_recap(ws, "mic"));
    if (c.ok) {
      EXPECT_TRUE(hub.health("mic", "ok", ""));
    } else {
      EXPECT_TRUE(hub.health("mic", "failed", "initial connect failed"));
      EXPECT_TRUE(backend_->proc().wait_for_err("[Recap WS/mic] dictation connect failed: ", 1s));
    }
  }
}

// ---------------------------------------------------------------------------------------
// A call end to end: speech made by espeak-ng, streamed as the desktop streams it.

std::string speech_pcm(const TempDir& dir, const std::string& sentence) {
  const auto wav = (dir.path() / "speech.wav").string();
  const auto raw = (dir.path() / "speech.raw").string();
  const std::string cmd = "espeak-ng -w '" + wav + "' '" + sentence + "' && sox '" + wav +
                          "' -r 48000 -c 1 -b 16 -e signed-integer -L -t raw '" + raw + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Frames of at most 2880 samples, a little faster than real time, then a second of silence.
void stream_like_the_desktop(WsClient& ws, const std::string& pcm) {
  for (std::size_t i = 0; i < pcm.size(); i += 5760) {
    ASSERT_TRUE(ws.send_binary(pcm.substr(i, 5760)));
    std::this_thread::sleep_for(20ms);
  }
  for (int i = 0; i < 17; ++i) {
    ASSERT_TRUE(ws.send_binary(std::string(5760, '\0')));
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(RecapRelay, SpeechOnBothChannelsReachesTheHubAsTranscripts) {
  start();
  TempDir tmp("norvu-relay-speech");
  const std::string agent = speech_pcm(tmp, "please call the blue harbor office today");
  const std::string customer = speech_pcm(tmp, "the customer wants a refund for the order");
  ASSERT_FALSE(agent.empty());
  ASSERT_FALSE(customer.empty());

  Hub hub(*backend_);
  WsClient mic, sys;
  ASSERT_TRUE(open_recap(mic, "mic", "recap_id=call-77&language=en&team_id=org-a"));
  ASSERT_TRUE(open_recap(sys, "system", "recap_id=call-77&language=en"));
  ASSERT_TRUE(hub.health("mic", "ok", ""));
  ASSERT_TRUE(hub.health("system", "ok", ""));

  stream_like_the_desktop(mic, agent);
  auto final_of = [&](const std::string& source) {
    return hub.wait_for(
        [&](const json::object& f) {
          return f.at("type") == "transcription_update" && f.at("source") == source.c_str() &&
                 f.at("is_final") == true;
        },
        20s);
  };
  auto me = final_of("me");
  ASSERT_TRUE(me) << dictation_->logs();
  std::string text(me->at("text").as_string());
  // The team's vocabulary corrected the recognised "blue harbor" on the way.
  EXPECT_NE(text.find("Blue Harbor Logistics"), std::string::npos) << text;
  EXPECT_NE(text.find("office"), std::string::npos) << text;
  EXPECT_EQ(me->at("recap_id"), "call-77");

  // The customer's channel ends its utterance with the end-of-speech text.
  for (std::size_t i = 0; i < customer.size(); i += 5760) {
    ASSERT_TRUE(sys.send_binary(customer.substr(i, 5760)));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(sys.send_text(R"({"type":"end_of_speech"})"));
  auto other = final_of("other");
  ASSERT_TRUE(other) << dictation_->logs();
  text = std::string(other->at("text").as_string());
  EXPECT_NE(text.find("refund"), std::string::npos) << text;
  EXPECT_NE(text.find("order"), std::string::npos) << text;
  EXPECT_EQ(other->at("recap_id"), "call-77");

  // Interim texts came before the finals, each with the frame's fields in order.
  std::size_t interims = 0;
  for (auto& f : hub.frames()) {
    if (f.at("type") != "transcription_update") continue;
    if (f.at("is_final") == false) ++interims;
    std::vector<std::string> keys;
    for (auto& kv : f) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "text", "is_final", "timestamp", "source",
                                              "recap_id"}));
    const std::string ts(f.at("timestamp").as_string());
    EXPECT_EQ(ts.substr(ts.size() - 6), "+00:00") << ts;
  }
  EXPECT_GE(interims, 2u);
  // Every audio byte reached the service, in the desktop's frames (the microphone's relay
  // connected first: the system channel waits 0.6 s).
  ASSERT_TRUE(wait_until([&] {
    auto all = connections();
    return all.size() == 2 &&
           all[0].as_object().at("binary_bytes").as_int64() ==
               static_cast<std::int64_t>(agent.size() + 17 * 5760);
  }, 10s)) << json::serialize(connections());
  EXPECT_EQ(connections()[0].as_object().at("max_frame").as_int64(), 5760);
}

}  // namespace
}  // namespace norvu::test
