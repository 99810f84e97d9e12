// The stream thread against a local WebSocket server: connect, reconnect with back-off,
// frames on the wire, control text before audio, pings, a server that drops the connection
// or stops reading, and the close frame at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "integration/desktop/recap/pipeline/recap_server.h"
#include "recap/pipeline/stream.h"
#include "support/test_env.h"
#include "unit/desktop/recap/pipeline/recording_app.h"

namespace norvu::recap {
namespace {

using namespace std::chrono_literals;
using test::RecapServer;

// One stream thread with its channel, events and log lines.
struct StreamUnderTest {
  StreamUnderTest(std::string channel, std::uint16_t port, BackendHeld held_by_backend = {})
      : address(stream_address(port, channel == "mic" ? "mic" : "system", "call 1", std::string("en"),
                               std::nullopt, std::string(64, 'f'))) {
    auto [t, r] = make_channel<AudioChunk>();
    tx = std::move(t);
    thread = std::thread([this, channel, r = std::move(r),
                          held_by_backend = std::move(held_by_backend)]() mutable {
      stream_channel_loop(channel, address, std::move(r), app, logs.sink(),
                          std::move(held_by_backend));
    });
  }
  ~StreamUnderTest() { stop(); }
  void stop() {
    tx.reset();
    if (thread.joinable()) thread.join();
  }
  std::vector<std::string> health() const { return app->payloads("recap-stream-health"); }

  std::string address;
  std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>();
  test::LogLines logs;
  Sender<AudioChunk> tx;
  std::thread thread;
};

std::string health(const std::string& channel, const std::string& state, int attempt, const char* detail) {
  return R"({"channel":")" + channel + R"(","state":")" + state + R"(","attempt":)" + std::to_string(attempt) +
         R"(,"detail":)" + (detail ? "\"" + std::string(detail) + "\"" : std::string("null")) + "}";
}

std::string le_bytes(const AudioChunk& c) {
  std::string out;
  for (auto s : c) {
    out.push_back(static_cast<char>(static_cast<std::uint16_t>(s) & 0xFF));
    out.push_back(static_cast<char>(static_cast<std::uint16_t>(s) >> 8));
  }
  return out;
}

TEST(RecapStreamServer, BackendDownReconnectsWithRisingAttemptsAndStopsInTheWait) {
  StreamUnderTest s("mic", test::free_port());
  ASSERT_TRUE(test::wait_until([&] { return s.health().size() >= 4; }, 10s));
  const auto h = s.health();
  EXPECT_EQ(h[0], health("mic", "connecting", 0, nullptr));
  EXPECT_EQ(h[1], health("mic", "reconnecting", 1, "connect failed"));
  EXPECT_EQ(h[2], health("mic", "reconnecting", 2, "connect failed"));
  EXPECT_EQ(h[3], health("mic", "reconnecting", 3, "connect failed"));
  EXPECT_EQ(s.logs.containing("connect failed (attempt 1); retrying in 250 ms").size(), 1u);
  EXPECT_EQ(s.logs.containing("connect failed (attempt 2); retrying in 500 ms").size(), 1u);
  EXPECT_EQ(s.logs.containing("[recap stream/mic] connect failed: ").size() >= 3, true);
  for (const auto& l : s.logs.lines()) EXPECT_EQ(l.find(std::string(64, 'f')), std::string::npos) << l;
  const auto t0 = std::chrono::steady_clock::now();
  s.stop();  // inside a back-off wait: ends without connecting again
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(RecapStreamServer, RefusedUpgradeIsAConnectFailureAndTheNextSuccessResetsTheCount) {
  RecapServer server;
  server.set_mode(RecapServer::Mode::kRefuse);
  StreamUnderTest s("mic", server.port());
  ASSERT_TRUE(s.app->wait_for("recap-stream-health", health("mic", "reconnecting", 2, "connect failed"), 5s));
  server.set_mode(RecapServer::Mode::kAccept);
  ASSERT_TRUE(s.app->wait_for("recap-stream-health", health("mic", "ok", 0, nullptr), 5s));
  EXPECT_EQ(s.logs.containing("reconnected after ").size(), 1u);
  EXPECT_FALSE(s.logs.containing("[recap stream/mic] connect failed: ").empty());
  // The connection's address: the query as built, the token pair last.
  ASSERT_TRUE(server.wait([](const auto& c) { return !c.empty(); }, 2s));
  EXPECT_EQ(server.connections()[0].target,
            "/ws/recap/mic?recap_id=call%201&language=en&token=" + std::string(64, 'f'));
}

// The upgrade request carries the backend token: while the port's listener is not the started
// backend, a connection gets nothing and counts as a failed connect.
TEST(RecapStreamServer, NothingIsSentWhileThePortIsNotTheStartedBackends) {
  RecapServer server;
  std::atomic<bool> held{false};
  StreamUnderTest s("mic", server.port(), [&held] { return held.load(); });
  ASSERT_TRUE(s.app->wait_for("recap-stream-health", health("mic", "reconnecting", 2, "connect failed"), 5s));
  EXPECT_TRUE(server.connections().empty());
  EXPECT_GE(s.logs.containing("[recap stream/mic] connect failed: the port is not held by the started backend: nothing was sent").size(), 2u);
  held = true;
  ASSERT_TRUE(s.app->wait_for("recap-stream-health", health("mic", "ok", 0, nullptr), 5s));
  ASSERT_TRUE(server.wait([](const auto& c) { return !c.empty(); }, 2s));
  EXPECT_EQ(server.connections()[0].target,
            "/ws/recap/mic?recap_id=call%201&language=en&token=" + std::string(64, 'f'));
}

TEST(RecapStreamServer, RedirectedUpgradeIsFollowed) {
  RecapServer server;
  server.set_mode(RecapServer::Mode::kRedirect, 0, "/ws/recap/moved?x=1");
  StreamUnderTest s("mic", server.port());
  ASSERT_TRUE(s.app->wait_for("recap-stream-health", health("mic", "ok", 0, nullptr), 5s));
  ASSERT_EQ(server.redirected().size(), 1u);
  EXPECT_EQ(server.connections().at(0).target, "/ws/recap/moved?x=1");
  EXPECT_EQ(s.health().size(), 2u);  // connecting, ok: no failure in between
}

TEST(RecapStreamServer, ChunksGoOutAsFramesOfAtMost2880SamplesThenACloseFrame) {
  RecapServer server;
  StreamUnderTest s("mic", server.port());
  ASSERT_TRUE(s.app->wait_for("recap-stream-health", health("mic", "ok", 0, nullptr), 5s));
  AudioChunk big(6000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::int16_t>(i * 7 - 20000);
  s.tx.send(big);
  s.tx.send(AudioChunk{});  // empty chunks never reach the wire
  s.tx.send(AudioChunk{-1, 2});
  s.stop();  // what is in the channel is still sent, then the close frame
  ASSERT_TRUE(server.wait([](const auto& c) { return !c.empty() && c[0].ended; }, 5s));
  const auto frames = server.connections()[0].frames;
  ASSERT_EQ(frames.size(), 5u);
  const std::string bytes = le_bytes(big);
  EXPECT_EQ(frames[0].data, bytes.substr(0, 5760));
  EXPECT_EQ(frames[1].data, bytes.substr(5760, 5760));
  EXPECT_EQ(frames[2].data, bytes.substr(11520));
  EXPECT_EQ(frames[3].data, std::string("\xff\xff\x02\x00", 4));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(frames[i].kind, RecapServer::Frame::kBinary);
  EXPECT_EQ(frames[4].kind, RecapServer::Frame::kClose);
  EXPECT_EQ(frames[4].close_code, 0);  // no status code
}

TEST(RecapStreamServer, SystemStreamSendsEndOfSpeechBeforeTheAudioThatFollows) {
  RecapServer server;
  StreamUnderTest s("system", server.port());
  ASSERT_TRUE(s.app->wait_for("recap-stream-health", health("system", "ok", 0, nullptr), 5s));
  s.tx.send(AudioChunk(480, 0));     // before any speech: held back
  s.tx.send(AudioChunk(480, 3000));  // speech
  std::this_thread::sleep_for(1600ms);
  s.tx.send(AudioChunk(480, 0));     // 1.5 s after the speech: closes the gate
  s.tx.send(AudioChunk(480, 2000));  // speech again
  s.stop();
  ASSERT_TRUE(server.wait([](const auto& c) { return !c.empty() && c[0].ended; }, 5s));
  const auto frames = server.connections()[0].frames;
  std::vector<std::string> kinds;
  for (const auto& f : frames) {
    if (f.kind == RecapServer::Frame::kPing) continue;
    kinds.push_back(f.kind == RecapServer::Frame::kText ? "text:" + f.data
                    : f.kind == RecapServer::Frame::kBinary ? "audio:" + std::to_string(f.data.size())
                                                            : "close");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"audio:960", "text:{\"type\":\"end_of_speech\"}", "audio:960", "close"}));
}

TEST(RecapStreamServer, IdleConnectionIsKeptWithEmptyPings) {
  RecapServer server;
  StreamUnderTest s("mic", server.port());
  ASSERT_TRUE(server.wait(
      [](const auto& c) {
        int pings = 0;
        for (const auto& f : c.empty() ? std::vector<RecapServer::Frame>{} : c[0].frames)
          pings += f.kind == RecapServer::Frame::kPing && f.data.empty();
        return pings >= 2;
      },
      8s));
}

TEST(RecapStreamServer, ConnectionClosedByTheServerIsNoticedAtTheNextSendAndReopened) {
  RecapServer server;
  server.set_mode(RecapServer::Mode::kDropAfter, 1);
  StreamUnderTest s("mic", server.port());
  ASSERT_TRUE(s.app->wait_for("recap-stream-health", health("mic", "ok", 0, nullptr), 5s));
  server.set_mode(RecapServer::Mode::kAccept);
  for (int i = 0; i < 100 && server.accepted() < 2; ++i) {
    s.tx.send(AudioChunk(480, 5));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(s.app->wait_for("recap-stream-health", health("mic", "reconnecting", 1, "ws closed"), 5s));
  ASSERT_TRUE(test::wait_until([&] { return s.health().back() == health("mic", "ok", 0, nullptr); }, 5s));
  EXPECT_GE(server.accepted(), 2u);
  EXPECT_EQ(s.logs.containing("[recap stream/mic] reconnected after 1 attempts").size(), 1u);
  EXPECT_FALSE(s.logs.containing("[recap stream/mic] send failed: ").empty() &&
               s.logs.containing("[recap stream/mic] heartbeat failed: ").empty());
}

TEST(RecapStreamServer, ServerThatStopsReadingTimesTheSendOutAndTheStreamReconnects) {
  RecapServer server;
  server.set_mode(RecapServer::Mode::kNeverRead);
  StreamUnderTest s("mic", server.port());
  ASSERT_TRUE(s.app->wait_for("recap-stream-health", health("mic", "ok", 0, nullptr), 5s));
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < deadline &&
         s.logs.containing("[recap stream/mic] send failed: ").empty()) {
    s.tx.send(AudioChunk(48000, 9));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(s.logs.containing("[recap stream/mic] send failed: ").empty());
  // The send's deadline ended it, and the failure says so.
  EXPECT_FALSE(
      s.logs.containing("[recap stream/mic] send failed: The socket was closed due to a timeout")
          .empty());
  EXPECT_TRUE(s.app->wait_for("recap-stream-health", health("mic", "reconnecting", 1, "ws closed"), 5s));
}

}  // namespace
}  // namespace norvu::recap
