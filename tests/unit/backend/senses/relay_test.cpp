// The dictation relay on a manual clock, against an in-memory upstream socket: the health
// frames of each connection state, the reconnect delays, the watchdog, the outbound queue,
// the transcripts (envelope, vocabulary, empty interims), the address and the time texts.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include <deque>
#include <list>
#include <regex>

#include "unit/backend/signin/signin_test_util.h"
#include "zeph/base/iso_time.h"
#include "zeph/senses/relay.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace zeph::senses;
using zeph::Done;
using zeph::Result;
using zeph::ws_client::Connection;
using zeph::ws_client::End;
using zeph::ws_client::Message;

void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

// Monotonic time that moves only when the test says so; sleepers wake in deadline order.
struct ManualClock {
  struct Sleeper {
    double until;
    std::shared_ptr<asio::steady_timer> timer;
    bool woken = false;
  };
  double t = 1000.0;
  double random_value = 0.0;
  std::list<std::shared_ptr<Sleeper>> sleepers;
  std::vector<double> sleeps;

  RelayClock clock() {
    RelayClock c;
    c.now = [this] { return t; };
    c.sleep = [this](double s) -> asio::awaitable<void> {
      sleeps.push_back(s);
      auto sl = std::make_shared<Sleeper>();
      sl->until = t + s;
      sl->timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                       asio::steady_timer::time_point::max());
      sleepers.push_back(sl);
      co_await sl->timer->async_wait(asio::as_tuple(asio::use_awaitable));
      sleepers.remove(sl);
      if (!sl->woken) throw boost::system::system_error(asio::error::operation_aborted);
    };
    c.random = [this] { return random_value; };
    c.utc_now = [] {
      return std::chrono::system_clock::time_point(std::chrono::microseconds(1714555812000250));
    };
    return c;
  }

  void advance(asio::io_context& io, double seconds) {
    const double target = t + seconds;
    settle(io);
    for (;;) {
      std::shared_ptr<Sleeper> next;
      for (auto& s : sleepers)
        if (!s->woken && s->until <= target && (!next || s->until < next->until)) next = s;
      if (!next) break;
      t = std::max(t, next->until);
      for (auto& s : sleepers)
        if (!s->woken && s->until <= t) {
          s->woken = true;
          s->timer->cancel();
        }
      settle(io);
    }
    t = target;
    settle(io);
  }
};

// An upstream socket in memory: the test hands it messages and ends it; sends are recorded
// and can be held back.
class FakeUpstream : public Connection {
 public:
  explicit FakeUpstream(asio::any_io_executor ex)
      : wake_(ex, asio::steady_timer::time_point::max()),
        gate_(ex, asio::steady_timer::time_point::max()) {}

  asio::awaitable<std::optional<Message>> read() override {
    while (incoming_.empty() && !ended()) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (incoming_.empty()) co_return std::nullopt;
    Message m = std::move(incoming_.front());
    incoming_.pop_front();
    co_return m;
  }
  asio::awaitable<Result<Done>> send_text(std::string text) override {
    co_return co_await send(true, std::move(text));
  }
  asio::awaitable<Result<Done>> send_binary(std::string bytes) override {
    co_return co_await send(false, std::move(bytes));
  }
  asio::awaitable<void> close(int code, std::string reason) override {
    if (!ended()) {
      end_.kind = End::closed_here;
      end_.code = code;
      end_.reason = reason;
    }
    closes.emplace_back(code, reason);
    wake_.cancel();
    gate_.cancel();
    co_return;
  }
  const End& end() const override { return end_; }

  void deliver(std::string text, bool is_text = true) {
    incoming_.push_back(Message{is_text, std::move(text)});
    wake_.cancel();
  }
  void finish(End::Kind kind, int code, std::string reason, std::string error = {}) {
    end_.kind = kind;
    end_.code = code;
    end_.reason = std::move(reason);
    end_.error = std::move(error);
    wake_.cancel();
    gate_.cancel();
  }
  void hold_sends() { held_ = true; }
  void release_sends() {
    held_ = false;
    gate_.cancel();
  }

  std::vector<Message> sent;
  std::vector<std::pair<int, std::string>> closes;

 private:
  asio::awaitable<Result<Done>> send(bool is_text, std::string data) {
    while (held_ && !ended()) {
      gate_.expires_at(asio::steady_timer::time_point::max());
      co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (ended()) co_return Result<Done>::failure("connection closed");
    sent.push_back(Message{is_text, std::move(data)});
    co_return Done{};
  }

  std::deque<Message> incoming_;
  End end_;
  bool held_ = false;
  asio::steady_timer wake_, gate_;
};

std::string envelope(const std::string& buffer, const std::string& status) {
  json::object inner{{"type", "text"}, {"buffer", buffer}, {"status", status}};
  json::object outer{{"type", "application"}, {"data", json::serialize(inner)}};
  return json::serialize(outer);
}

// A connection attempt that succeeds only when its gate is cancelled.
struct Gated {
  std::shared_ptr<asio::steady_timer> gate;
  std::shared_ptr<FakeUpstream> up;
};

struct Rig {
  asio::io_context io;
  ManualClock clock;
  signin_test::LogCapture logs;
  std::vector<json::object> frames;
  std::size_t clients = 1;
  bool hub_fails = false;
  std::string backend_url = "https://dictation.example.test/api/";
  std::optional<std::string> org = "org-1";
  std::string user = "user-1";
  std::optional<std::string> jwt = "jwt.a+b/c=";
  // Outcomes of the next connection attempts: a socket, or the error text. Empty: refused.
  std::deque<std::variant<std::shared_ptr<FakeUpstream>, std::string, Gated>> outcomes;
  std::vector<std::pair<std::string, zeph::ws_client::Options>> attempts;
  std::vector<std::optional<std::string>> vocabulary_teams;
  std::shared_ptr<DictationRelay> relay;

  std::shared_ptr<FakeUpstream> upstream() {
    auto u = std::make_shared<FakeUpstream>(io.get_executor());
    outcomes.push_back(u);
    return u;
  }
  void refuse(std::string error = "connect: Connection refused") {
    outcomes.push_back(std::move(error));
  }

  RelaySeams seams() {
    RelaySeams s;
    s.backend_url = [this] { return backend_url; };
    s.org_id = [this]() -> asio::awaitable<std::optional<std::string>> { co_return org; };
    s.user_id = [this] { return user; };
    s.hosted_jwt = [this]() -> asio::awaitable<std::optional<std::string>> { co_return jwt; };
    s.load_vocabulary = [this](std::optional<std::string> team) -> asio::awaitable<TextCorrection> {
      vocabulary_teams.push_back(team);
      co_return [](std::string_view text) {
        return std::regex_replace(std::string(text), std::regex("blue harbour"), "Blue Harbor");
      };
    };
    s.broadcast = [this](const json::object& frame) {
      if (hub_fails) throw std::runtime_error("hub down");
      frames.push_back(frame);
    };
    s.client_count = [this] { return clients; };
    s.clock = clock.clock();
    s.connect = [this](std::string url, zeph::ws_client::Options options)
        -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
      attempts.emplace_back(url, options);
      if (outcomes.empty()) co_return Result<std::shared_ptr<Connection>>::failure("connect: refused");
      auto next = outcomes.front();
      outcomes.pop_front();
      if (auto* e = std::get_if<std::string>(&next))
        co_return Result<std::shared_ptr<Connection>>::failure(*e);
      if (auto* g = std::get_if<Gated>(&next)) {
        co_await g->gate->async_wait(asio::as_tuple(asio::use_awaitable));
        co_return std::shared_ptr<Connection>(g->up);
      }
      co_return std::shared_ptr<Connection>(std::get<std::shared_ptr<FakeUpstream>>(next));
    };
    return s;
  }

  void make(std::string source = "me", std::optional<std::string> recap_id = "rec-1",
            std::optional<std::string> language = std::nullopt,
            std::optional<std::string> team = "team-1") {
    relay = std::make_shared<DictationRelay>(io.get_executor(), seams(), source,
                                             source == "me" ? "[Recap WS/mic]" : "[Recap WS/system]",
                                             recap_id, language, team);
  }
  bool connect() {
    if (!relay) make();
    std::optional<bool> ok;
    asio::co_spawn(io, relay->connect(), [&](std::exception_ptr e, bool r) {
      if (e) std::rethrow_exception(e);
      ok = r;
    });
    settle(io);
    EXPECT_TRUE(ok.has_value());
    return ok.value_or(false);
  }
  bool close_relay(double advance_by = 0) {
    bool done = false;
    asio::co_spawn(io, relay->close(), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    clock.advance(io, advance_by);
    return done;
  }

  // The (state, detail) pairs of the health frames.
  std::vector<std::pair<std::string, std::string>> health() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& f : frames)
      if (f.at("type") == "recap_stream_health")
        out.emplace_back(std::string(f.at("state").as_string()),
                         std::string(f.at("detail").as_string()));
    return out;
  }
  std::vector<json::object> updates() const {
    std::vector<json::object> out;
    for (auto& f : frames)
      if (f.at("type") == "transcription_update") out.push_back(f);
    return out;
  }
};

using Health = std::vector<std::pair<std::string, std::string>>;

TEST(DictationRelay, FirstConnectionIsOkAndOpensTheAddressWithItsLimits) {
  Rig rig;
  rig.upstream();
  rig.make("me", "rec-1", "EN-us", "team-1");
  ASSERT_TRUE(rig.connect());
  EXPECT_EQ(rig.health(), (Health{{"ok", ""}}));
  ASSERT_EQ(rig.frames.size(), 1u);
  EXPECT_EQ(json::serialize(rig.frames[0]),
            R"({"type":"recap_stream_health","channel":"mic","state":"ok","detail":"",)"
            R"("ts":"2024-05-01T09:30:12.000250+00:00"})");
  ASSERT_EQ(rig.attempts.size(), 1u);
  EXPECT_EQ(rig.attempts[0].first,
            "wss://dictation.example.test/api/voice/dictation/org-1/user-1?language=en-us"
            "&intelligent_correction=false&stt=soniox&token=jwt.a%2Bb%2Fc%3D");
  const auto& o = rig.attempts[0].second;
  EXPECT_EQ(o.message_limit, 8388608u);
  EXPECT_EQ(o.ping_interval, std::chrono::seconds(20));
  EXPECT_EQ(o.ping_timeout, std::chrono::seconds(30));
  EXPECT_EQ(rig.vocabulary_teams, (std::vector<std::optional<std::string>>{"team-1"}));
  EXPECT_TRUE(rig.close_relay(2.0));
}

TEST(DictationRelay, InitialFailureGivesFailedAndLogsNoToken) {
  struct Case {
    const char* name;
    std::string error;
    const char* line;  // the warning, or nullptr when none is logged
    std::function<void(Rig&)> setup;
  };
  std::vector<Case> cases = {
      {"refused", "connect: Connection refused",
       "[Recap WS/system] dictation connect failed: connect: Connection refused", nullptr},
      {"error quoting the token", "handshake: bad target /x?token=jwt",
       "[Recap WS/system] dictation connect failed\n", nullptr},
      {"no service address", "", nullptr, [](Rig& r) { r.backend_url.clear(); }},
      {"no organisation", "", nullptr, [](Rig& r) { r.org.reset(); }},
      {"not signed in", "", nullptr, [](Rig& r) { r.user.clear(); }},
      {"no access token", "", nullptr, [](Rig& r) { r.jwt.reset(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.setup) c.setup(rig);
    rig.refuse(c.error);
    rig.make("other");
    EXPECT_FALSE(rig.connect());
    EXPECT_EQ(rig.health(), (Health{{"failed", "initial connect failed"}}));
    EXPECT_EQ(std::string(rig.frames.at(0).at("channel").as_string()), "system");
    EXPECT_EQ(rig.attempts.size(), c.setup ? 0u : 1u);
    if (c.line)
      EXPECT_TRUE(rig.logs.has(c.line)) << rig.logs.text();
    else
      EXPECT_FALSE(rig.logs.has("dictation connect failed")) << rig.logs.text();
    EXPECT_FALSE(rig.logs.has("jwt.a")) << rig.logs.text();
    EXPECT_TRUE(rig.close_relay());
  }
}

TEST(DictationRelay, UpstreamEndsAreDescribedByTheirCloseCodeAndReason) {
  struct Case {
    const char* name;
    End::Kind kind;
    int code;
    std::string reason;
    std::string error;  // what failed on this side (no close frame came)
    std::string detail;
  };
  std::vector<Case> cases = {
      {"normal close 1000", End::normal_close, 1000, "bye", "", "upstream closed code=None reason=-"},
      {"going away 1001", End::normal_close, 1001, "", "", "upstream closed code=None reason=-"},
      {"close frame without a code", End::normal_close, 0, "", "", "upstream closed code=None reason=-"},
      {"error close with a reason", End::error_close, 4001, "quota exceeded", "",
       "upstream closed code=4001 reason=quota exceeded"},
      {"error close without a reason", End::error_close, 1011, "", "",
       "upstream closed code=1011 reason=-"},
      {"dropped without a close frame", End::error_close, 1006, "", "connection reset",
       "upstream closed code=1006 reason=-"},
      {"no pong in time", End::error_close, 1011, "keepalive ping timeout", "keepalive ping timeout",
       "upstream closed code=1006 reason=-"},
      {"message over the limit", End::error_close, 1009, "message too big", "message size exceeds limit",
       "upstream closed code=1006 reason=-"},
      // Closed here (the watchdog's close): the code alone tells a normal end from an error.
      {"closed here going away", End::closed_here, 1001, "", "", "upstream closed code=None reason=-"},
      {"closed here with 1011", End::closed_here, 1011, "inbound idle", "",
       "upstream closed code=1011 reason=inbound idle"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto up = rig.upstream();
    ASSERT_TRUE(rig.connect());
    up->finish(c.kind, c.code, c.reason, c.error);
    settle(rig.io);
    ASSERT_GE(rig.health().size(), 3u);
    EXPECT_EQ(rig.health()[1], std::make_pair(std::string("reconnecting"), c.detail));
    EXPECT_EQ(rig.health()[2], std::make_pair(std::string("reconnecting"),
                                              std::string("attempt 1 in 0.50s")));
    const std::string code = c.detail.substr(c.detail.find("code=") + 5);
    EXPECT_TRUE(rig.logs.has("[Recap WS/mic] dictation ws closed (code=" +
                             code.substr(0, code.find(' ')) + ", reason="))
        << rig.logs.text();
    // Why the connection was lost reaches the log, not the frame.
    if (!c.error.empty()) {
      EXPECT_TRUE(rig.logs.has("[Recap WS/mic] dictation ws lost: " + c.error)) << rig.logs.text();
    }
    EXPECT_TRUE(rig.close_relay(2.0));
  }
}

TEST(DictationRelay, AnEnvelopeThatIsNotAnObjectIsAReadErrorAndReconnects) {
  for (std::string message : {std::string("[1,2]"), std::string("\"text\""),
                              json::serialize(json::object{{"type", "application"},
                                                           {"data", "[\"x\"]"}})}) {
    SCOPED_TRACE(message);
    Rig rig;
    auto up = rig.upstream();
    ASSERT_TRUE(rig.connect());
    up->deliver(message);
    settle(rig.io);
    EXPECT_EQ(rig.health(), (Health{{"ok", ""},
                                    {"reconnecting", "upstream closed code=None reason=-"},
                                    {"reconnecting", "attempt 1 in 0.50s"}}));
    EXPECT_TRUE(rig.logs.has("error | [Recap WS/mic] dictation read loop error: ")) << rig.logs.text();
    EXPECT_FALSE(up->closes.empty());  // the socket is not left open
    EXPECT_TRUE(rig.close_relay(2.0));
  }
}

TEST(DictationRelay, ReconnectDelaysGrowWithJitterAndStartOverAfterASuccess) {
  Rig rig;
  auto first = rig.upstream();
  ASSERT_TRUE(rig.connect());
  for (int i = 0; i < 8; ++i) rig.refuse();
  auto second = rig.upstream();
  auto third = rig.upstream();
  first->finish(End::error_close, 1006, "");
  settle(rig.io);
  const std::vector<double> base = {0.5, 1, 2, 4, 8, 16, 30, 30, 30};
  std::vector<double> delays;
  for (std::size_t i = 0; i < base.size(); ++i) {
    // Jitter at both ends of its range, in turn.
    rig.clock.random_value = (i % 2 == 0) ? 0.999999 : 0.0;
    ASSERT_FALSE(rig.clock.sleepers.empty());
    // The supervisor's sleep is the newest of the pending ones (the watchdog's is 2 s).
    double d = rig.clock.sleeps.back();
    delays.push_back(d);
    rig.clock.advance(rig.io, d);
  }
  // Each delay was drawn with the value set one turn before (the first with 0).
  for (std::size_t i = 0; i < base.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_GE(delays[i], base[i]);
    EXPECT_LE(delays[i], base[i] + 0.5);
  }
  auto h = rig.health();
  std::vector<std::string> attempts;
  for (auto& [state, detail] : h)
    if (detail.rfind("attempt ", 0) == 0) attempts.push_back(detail);
  ASSERT_EQ(attempts.size(), 9u);
  EXPECT_EQ(attempts[0], "attempt 1 in 0.50s");
  EXPECT_EQ(attempts[1], "attempt 2 in 1.50s");
  EXPECT_EQ(attempts[6], "attempt 7 in 30.00s");
  EXPECT_EQ(attempts[7], "attempt 8 in 30.50s");
  EXPECT_EQ(attempts[8], "attempt 9 in 30.00s");
  EXPECT_EQ(h.back(), std::make_pair(std::string("ok"), std::string("reconnected")));
  EXPECT_TRUE(rig.logs.has("info | [Recap WS/mic] dictation reconnect attempt 8 after 30.50s"));
  EXPECT_TRUE(rig.logs.has("info | [Recap WS/mic] dictation reconnected"));
  EXPECT_EQ(rig.attempts.size(), 10u);  // the first connection and nine attempts

  // After a success the next failure is attempt 1 again.
  rig.clock.random_value = 0.25;
  second->finish(End::error_close, 1006, "");
  settle(rig.io);
  EXPECT_EQ(rig.health().back(), std::make_pair(std::string("reconnecting"),
                                                std::string("attempt 1 in 0.62s")));
  rig.clock.advance(rig.io, 0.625);
  EXPECT_EQ(rig.health().back(), std::make_pair(std::string("ok"), std::string("reconnected")));
  EXPECT_TRUE(rig.close_relay(2.0));
  EXPECT_FALSE(third->closes.empty());
}

TEST(DictationRelay, WatchdogForcesAReconnectionAfter120SecondsWithoutTextWhileAudioFlows) {
  Rig rig;
  auto up = rig.upstream();
  rig.upstream();
  ASSERT_TRUE(rig.connect());
  const std::string frame(5760, '\x01');
  // Empty interims do not count as inbound text.
  // The watchdog looks every 2 s from the connection on; audio goes out between its looks.
  for (int i = 0; i < 60; ++i) {
    rig.clock.advance(rig.io, 1.0);
    rig.relay->push_audio(frame);
    up->deliver(envelope("", "interim_user_input"));
    rig.clock.advance(rig.io, 1.0);
  }
  EXPECT_EQ(rig.health(), (Health{{"ok", ""}}));  // 120 s: not over the limit yet
  rig.clock.advance(rig.io, 1.0);
  rig.relay->push_audio(frame);
  rig.clock.advance(rig.io, 1.0);
  EXPECT_EQ(rig.health(), (Health{{"ok", ""},
                                  {"reconnecting", "inbound idle 122s"},
                                  {"reconnecting", "upstream closed code=1011 reason=inbound idle"},
                                  {"reconnecting", "attempt 1 in 0.50s"}}));
  ASSERT_EQ(up->closes.size(), 1u);
  EXPECT_EQ(up->closes[0], std::make_pair(1011, std::string("inbound idle")));
  EXPECT_TRUE(rig.logs.has(
      "warning | [Recap WS/mic] dictation inbound idle (122.0s) while pushing — forcing reconnect"))
      << rig.logs.text();
  rig.clock.advance(rig.io, 0.5);
  EXPECT_EQ(rig.health().back(), std::make_pair(std::string("ok"), std::string("reconnected")));
  EXPECT_TRUE(rig.close_relay(2.0));
}

TEST(DictationRelay, WatchdogLeavesQuietStreamsAndStreamsWithTextAlone) {
  {
    SCOPED_TRACE("audio paused");
    Rig rig;
    rig.upstream();
    ASSERT_TRUE(rig.connect());
    rig.relay->push_audio(std::string(960, '\0'));
    rig.clock.advance(rig.io, 300.0);
    EXPECT_EQ(rig.health(), (Health{{"ok", ""}}));
    EXPECT_TRUE(rig.close_relay(2.0));
  }
  {
    SCOPED_TRACE("text keeps coming");
    Rig rig;
    auto up = rig.upstream();
    ASSERT_TRUE(rig.connect());
    for (int i = 0; i < 100; ++i) {
      rig.relay->push_audio(std::string(960, '\0'));
      if (i % 30 == 0) up->deliver(envelope("hello", "interim_user_input"));
      rig.clock.advance(rig.io, 2.0);
    }
    EXPECT_EQ(rig.health(), (Health{{"ok", ""}}));
    EXPECT_TRUE(rig.close_relay(2.0));
  }
}

TEST(DictationRelay, FullQueueDropsTheOldestAndWarnsAtTheFirstAndEveryHundredthDrop) {
  Rig rig;
  auto up = rig.upstream();
  ASSERT_TRUE(rig.connect());
  up->hold_sends();
  auto frame = [](int n) { return std::string(2, static_cast<char>(n % 256)) + std::to_string(n) + (std::to_string(n).size() % 2 ? "x" : ""); };
  rig.relay->push_audio(frame(0));  // taken by the sender, which is now blocked
  settle(rig.io);
  for (int i = 1; i <= 40; ++i) rig.relay->push_audio(frame(i));
  EXPECT_EQ(rig.relay->queued(), 40u);
  EXPECT_EQ(rig.relay->dropped_frames(), 0u);
  EXPECT_FALSE(rig.logs.has("outbound queue full"));
  rig.relay->push_control(R"({"type":"end_of_speech"})");  // 41st: the oldest goes
  EXPECT_EQ(rig.relay->dropped_frames(), 1u);
  EXPECT_TRUE(rig.logs.has(
      "warning | [Recap WS/mic] outbound queue full — dropped 1 frames so far"));
  for (int i = 42; i <= 141; ++i) rig.relay->push_audio(frame(i));  // drops 2 .. 101
  EXPECT_EQ(rig.relay->dropped_frames(), 101u);
  EXPECT_EQ(rig.relay->queued(), 40u);
  const std::string logs = rig.logs.text();
  EXPECT_NE(logs.find("dropped 101 frames so far"), std::string::npos);
  EXPECT_EQ(logs.find("dropped 2 frames"), std::string::npos);
  EXPECT_EQ(logs.find("dropped 100 frames"), std::string::npos);
  up->release_sends();
  settle(rig.io);
  // Frame 0, then the newest 40 in order.
  ASSERT_EQ(up->sent.size(), 41u);
  EXPECT_EQ(up->sent[0].data, frame(0));
  for (int i = 0; i < 40; ++i) {
    EXPECT_FALSE(up->sent[1 + i].is_text);
    EXPECT_EQ(up->sent[1 + i].data, frame(102 + i));
  }
  EXPECT_TRUE(rig.close_relay(2.0));
}

TEST(DictationRelay, ForwardsAudioAndControlUnchangedAndDropsOddOrEmptyFrames) {
  Rig rig;
  auto up = rig.upstream();
  ASSERT_TRUE(rig.connect());
  const std::string pcm("\x01\x02\x03\x04\xff\xfe", 6);
  rig.relay->push_audio(pcm);
  rig.relay->push_audio(std::string("\x01\x02\x03", 3));
  rig.relay->push_audio("");
  rig.relay->push_control("");
  rig.relay->push_control(R"({"type":"end_of_speech"})");
  settle(rig.io);
  ASSERT_EQ(up->sent.size(), 2u);
  EXPECT_FALSE(up->sent[0].is_text);
  EXPECT_EQ(up->sent[0].data, pcm);
  EXPECT_TRUE(up->sent[1].is_text);
  EXPECT_EQ(up->sent[1].data, R"({"type":"end_of_speech"})");
  EXPECT_TRUE(rig.logs.has("warning | [Recap WS/mic] odd byte count 3 dropped"));

  // While reconnecting, what is pushed is lost; after close, nothing is taken.
  up->finish(End::error_close, 1006, "");
  settle(rig.io);
  rig.relay->push_audio(pcm);
  settle(rig.io);
  EXPECT_EQ(rig.relay->queued(), 0u);
  EXPECT_TRUE(rig.close_relay(2.0));
  rig.relay->push_audio(pcm);
  EXPECT_EQ(rig.relay->queued(), 0u);
}

TEST(DictationRelay, TranscriptsBecomeUpdatesWithTheVocabularyApplied) {
  for (auto [source, recap] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"me", "rec-1"}, {"other", std::nullopt}}) {
    SCOPED_TRACE(source);
    Rig rig;
    auto up = rig.upstream();
    rig.make(source, recap);
    ASSERT_TRUE(rig.connect());
    rig.frames.clear();
    up->deliver(envelope("", "recognized_user_input"));  // nothing
    up->deliver(envelope("", "interim_user_input"));     // an empty interim
    up->deliver(envelope("call blue harbour", "interim_user_input"));
    up->deliver(envelope("call blue harbour now", "recognized_user_input"));
    up->deliver(envelope("ignored", "other_status"));
    up->deliver("binary", false);
    up->deliver("not json");
    up->deliver(R"({"type":"other","data":"{}"})");
    up->deliver(R"({"type":"application","data":{"type":"text"}})");
    up->deliver(R"({"type":"application","data":"not json"})");
    up->deliver(R"({"type":"application","data":"{\"type\":\"audio\",\"buffer\":\"x\"}"})");
    up->deliver(R"({"type":"application","data":"{\"type\":\"text\",\"status\":\"interim_user_input\"}"})");
    settle(rig.io);
    auto u = rig.updates();
    ASSERT_EQ(u.size(), 4u);
    const json::value rid = recap ? json::value(*recap) : json::value(nullptr);
    std::vector<std::pair<std::string, bool>> got;
    for (auto& f : u) {
      got.emplace_back(std::string(f.at("text").as_string()), f.at("is_final").as_bool());
      EXPECT_EQ(f.at("source"), json::value(source));
      EXPECT_EQ(f.at("recap_id"), rid);
      EXPECT_EQ(f.at("timestamp"), "2024-05-01T09:30:12.000250+00:00");
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"", false},
                                                              {"call Blue Harbor", false},
                                                              {"call Blue Harbor now", true},
                                                              {"", false}}));
    // Keys in their order.
    EXPECT_EQ(json::serialize(u[1]).rfind(
                  R"({"type":"transcription_update","text":"call Blue Harbor","is_final":false,)"
                  R"("timestamp":)", 0),
              0u);
    EXPECT_EQ(rig.health().size(), 0u);  // the connection stayed up
    EXPECT_TRUE(rig.close_relay(2.0));
  }
}

TEST(DictationRelay, HubWithoutClientsOrFailingIsWarnedAbout) {
  Rig rig;
  auto up = rig.upstream();
  ASSERT_TRUE(rig.connect());
  rig.clients = 0;
  up->deliver(envelope("hello", "interim_user_input"));
  up->deliver(envelope("", "interim_user_input"));
  settle(rig.io);
  EXPECT_EQ(rig.updates().size(), 2u);  // still handed to the hub
  const std::string warning =
      "warning | 📢 No /ws clients connected — transcription will not reach the frontend";
  const std::string logs = rig.logs.text();
  ASSERT_NE(logs.find(warning), std::string::npos) << logs;
  EXPECT_NE(logs.find(warning, logs.find(warning) + 1), std::string::npos);

  EXPECT_TRUE(rig.close_relay(2.0));

  // A hub that fails: every frame is lost with its warning; the relay goes on.
  Rig failing;
  failing.hub_fails = true;
  auto up2 = failing.upstream();
  ASSERT_TRUE(failing.connect());
  up2->deliver(envelope("hello", "interim_user_input"));
  up2->deliver(envelope("again", "recognized_user_input"));
  settle(failing.io);
  const std::string l2 = failing.logs.text();
  EXPECT_NE(l2.find("warning | [Recap WS/mic] emit stream health failed: hub down"), std::string::npos) << l2;
  const auto first = l2.find("warning | Failed to broadcast transcription: hub down");
  ASSERT_NE(first, std::string::npos) << l2;
  EXPECT_NE(l2.find("Failed to broadcast transcription: hub down", first + 1), std::string::npos);
  EXPECT_TRUE(failing.close_relay(2.0));
}

TEST(DictationRelay, CloseEndsEveryTaskAndNoConnectionStaysOpen) {
  {
    SCOPED_TRACE("up");
    Rig rig;
    auto up = rig.upstream();
    ASSERT_TRUE(rig.connect());
    EXPECT_TRUE(rig.close_relay(2.0));
    ASSERT_EQ(up->closes.size(), 1u);
    EXPECT_EQ(up->closes[0].first, 1000);
    rig.clock.advance(rig.io, 600);
    EXPECT_EQ(rig.attempts.size(), 1u);
    EXPECT_EQ(rig.health(), (Health{{"ok", ""}}));
  }
  {
    SCOPED_TRACE("sleeping before an attempt: cancelled after 2 s");
    Rig rig;
    auto up = rig.upstream();
    ASSERT_TRUE(rig.connect());
    rig.clock.random_value = 0;
    for (int i = 0; i < 6; ++i) rig.refuse();
    up->finish(End::error_close, 1006, "");
    rig.clock.advance(rig.io, 0.5 + 1 + 2 + 4 + 8 + 16 + 1);  // now in the 30 s wait
    const auto attempts = rig.attempts.size();
    EXPECT_FALSE(rig.close_relay(1.9));
    rig.clock.advance(rig.io, 0.1);
    settle(rig.io);
    rig.clock.advance(rig.io, 600);
    EXPECT_EQ(rig.attempts.size(), attempts);
    EXPECT_TRUE(rig.clock.sleepers.empty());
  }
}

TEST(DictationRelay, CloseDuringAReconnectAttemptClosesTheNewSocket) {
  Rig rig;
  auto up = rig.upstream();
  ASSERT_TRUE(rig.connect());
  Gated gated{std::make_shared<asio::steady_timer>(rig.io, asio::steady_timer::time_point::max()),
              std::make_shared<FakeUpstream>(rig.io.get_executor())};
  rig.outcomes.push_back(gated);
  up->finish(End::error_close, 1006, "");
  rig.clock.advance(rig.io, 0.5);  // the attempt is under way
  ASSERT_EQ(rig.attempts.size(), 2u);
  bool closed = false;
  asio::co_spawn(rig.io, rig.relay->close(), [&](std::exception_ptr) { closed = true; });
  settle(rig.io);
  gated.gate->cancel();  // the attempt succeeds after close() began
  rig.clock.advance(rig.io, 2.0);  // the watchdog's look
  EXPECT_TRUE(closed);
  EXPECT_EQ(gated.up->closes.size(), 1u);
  EXPECT_NE(rig.health().back(), std::make_pair(std::string("ok"), std::string("reconnected")));
}

TEST(DictationMessages, EnvelopesAreParsedAtBothLevels) {
  struct Case {
    const char* name;
    std::string message;
    int kind;  // 0 skip, 1 text, 2 malformed
    std::string text;
    std::optional<std::string> status;
  };
  std::vector<Case> cases = {
      {"interim", envelope("hello", "interim_user_input"), 1, "hello", "interim_user_input"},
      {"recognized", envelope("bye", "recognized_user_input"), 1, "bye", "recognized_user_input"},
      {"null buffer", R"({"type":"application","data":"{\"type\":\"text\",\"buffer\":null,\"status\":\"s\"}"})", 1, "", "s"},
      {"no status", R"({"type":"application","data":"{\"type\":\"text\",\"buffer\":\"a\"}"})", 1, "a", std::nullopt},
      {"status not a text", R"({"type":"application","data":"{\"type\":\"text\",\"buffer\":\"a\",\"status\":3}"})", 1, "a", std::nullopt},
      {"buffer not a text", R"({"type":"application","data":"{\"type\":\"text\",\"buffer\":3}"})", 0, "", std::nullopt},
      {"not JSON", "hello", 0, "", std::nullopt},
      {"empty", "", 0, "", std::nullopt},
      {"other type", R"({"type":"ping"})", 0, "", std::nullopt},
      {"no type", R"({"data":"{}"})", 0, "", std::nullopt},
      {"data an object", R"({"type":"application","data":{}})", 0, "", std::nullopt},
      {"data not JSON", R"({"type":"application","data":"{"})", 0, "", std::nullopt},
      {"inner type other", R"({"type":"application","data":"{\"type\":\"x\"}"})", 0, "", std::nullopt},
      {"outer an array", "[]", 2, "", std::nullopt},
      {"outer a number", "42", 2, "", std::nullopt},
      {"inner an array", R"({"type":"application","data":"[1]"})", 2, "", std::nullopt},
      {"inner a text", R"({"type":"application","data":"\"x\""})", 2, "", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse_dictation_message(c.message);
    EXPECT_EQ(static_cast<int>(m.index()), c.kind);
    if (auto* t = std::get_if<DictationText>(&m)) {
      EXPECT_EQ(t->text, c.text);
      EXPECT_EQ(t->status, c.status);
    }
  }
}

TEST(DictationAddress, FormEncodingLanguageAndScheme) {
  struct Case {
    const char* name;
    std::string base;
    std::optional<std::string> language;
    std::string org, user, jwt;
    std::string url;
  };
  std::vector<Case> cases = {
      {"https and default language", "https://api.example.test/api/v1/", std::nullopt, "o", "u",
       "t", "wss://api.example.test/api/v1/voice/dictation/o/u?language=fr&intelligent_correction=false&stt=soniox&token=t"},
      {"empty language", "https://a.test", "", "o", "u", "t",
       "wss://a.test/voice/dictation/o/u?language=fr&intelligent_correction=false&stt=soniox&token=t"},
      {"http and upper case", "http://127.0.0.1:9000//", "EN-US", "o", "u", "t",
       "ws://127.0.0.1:9000/voice/dictation/o/u?language=en-us&intelligent_correction=false&stt=soniox&token=t"},
      {"other scheme unchanged", "wss://x.test", "de", "o", "u", "t",
       "wss://x.test/voice/dictation/o/u?language=de&intelligent_correction=false&stt=soniox&token=t"},
      {"ids unencoded, values form-encoded", "https://a.test", "pt BR", "org/1 x", "usér", "a b+c/é~_.-*",
       "wss://a.test/voice/dictation/org/1 x/usér?language=pt+br&intelligent_correction=false&stt=soniox&token=a+b%2Bc%2F%C3%A9~_.-%2A"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_dictation_ws_url(c.base, c.org, c.user, dictation_language(c.language), c.jwt),
              c.url);
  }
  EXPECT_EQ(dictation_language(std::string("ÉN")), "én");
}

TEST(TimeTexts, MicrosecondsAreWrittenUnlessZero) {
  using namespace std::chrono;
  EXPECT_EQ(zeph::iso_utc(system_clock::time_point(seconds(1714555812))),
            "2024-05-01T09:30:12+00:00");
  EXPECT_EQ(zeph::iso_utc(system_clock::time_point(microseconds(1714555812000250))),
            "2024-05-01T09:30:12.000250+00:00");
  EXPECT_EQ(zeph::iso_utc(system_clock::time_point(microseconds(1714555812999999))),
            "2024-05-01T09:30:12.999999+00:00");
}

}  // namespace
