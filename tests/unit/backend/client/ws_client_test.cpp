// The outgoing WebSocket client against a loopback peer (tests/fakes/ws_peer.py), over plain
// TCP and over TLS: messages both ways in order, how each kind of ending is reported, the
// message limit, keep-alive pings and their time-out, refused upgrades.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "support/fake_service.h"
#include "support/test_ca.h"
#include "zeph/client/http_client.h"
#include "zeph/client/ws_client.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using norvu::test::FakeService;
using zeph::ws_client::End;
using zeph::ws_client::Message;
using zeph::ws_client::Options;

template <typename F>
void run(F body, std::chrono::seconds limit = 20s) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.run_for(limit);
  if (error) std::rethrow_exception(error);
  ASSERT_TRUE(done) << "did not finish in time";
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::string ws_url(const FakeService& fake, const std::string& query, bool tls = false) {
  return std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(fake.port()) +
         "/ws?" + query;
}

boost::json::array peer_log(const FakeService& fake) {
  zeph::http_client::Request r;
  r.url = fake.base_url() + "/log";
  std::optional<zeph::Result<zeph::http_client::Response>> res;
  asio::io_context io;
  asio::co_spawn(io, zeph::http_client::fetch(r), [&](std::exception_ptr, auto v) { res = v; });
  io.run_for(10s);
  if (!res || !res->ok()) return {};
  return boost::json::parse(res->value().body).as_array();
}

// Reads until the connection ends (the connection is a parameter, so it lives in the frame).
asio::awaitable<void> read_all(std::shared_ptr<zeph::ws_client::Connection> conn, bool* done) {
  for (;;) {
    auto message = co_await conn->read();
    if (!message) break;
  }
  *done = true;
}

class WsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { norvu::test::trust_test_ca(); }
};

TEST_F(WsClientTest, SendsAndReadsTextAndBinaryInOrderThenClosesFromThisSide) {
  FakeService peer("ws_peer");
  ASSERT_TRUE(peer.ok()) << peer.logs();
  run([&]() -> asio::awaitable<void> {
    Options o;
    o.headers.emplace_back("X-Probe", "1");
    auto conn = co_await zeph::ws_client::connect(ws_url(peer, "mode=echo&a=1&b=2"), o);
    EXPECT_TRUE(conn.ok()) << conn.error();
    if (!conn) co_return;
    auto& c = *conn.value();
    std::string audio(5760, '\x01');  // one frame of 2880 samples
    EXPECT_TRUE((co_await c.send_text("hello")).ok());
    EXPECT_TRUE((co_await c.send_binary(audio)).ok());
    EXPECT_TRUE((co_await c.send_text("{\"type\":\"end_of_speech\"}")).ok());
    auto m1 = co_await c.read();
    auto m2 = co_await c.read();
    auto m3 = co_await c.read();
    EXPECT_TRUE(m1 && m1->is_text && m1->data == "hello");
    EXPECT_TRUE(m2 && !m2->is_text && m2->data == audio);
    EXPECT_TRUE(m3 && m3->is_text && m3->data == "{\"type\":\"end_of_speech\"}");
    co_await c.close(1000, "done");
    EXPECT_EQ(c.end().kind, End::closed_here);
    EXPECT_FALSE(co_await c.read());
    EXPECT_FALSE((co_await c.send_text("late")).ok());
  });
  auto log = peer_log(peer);
  ASSERT_EQ(log.size(), 1u);
  const auto& entry = log[0].as_object();
  EXPECT_EQ(entry.at("query").as_string(), "mode=echo&a=1&b=2");
  EXPECT_EQ(entry.at("headers").at("X-Probe").as_string(), "1");
  EXPECT_EQ(entry.at("close_code").as_int64(), 1000);
  // The binary message arrived as one message of the whole size.
  EXPECT_EQ(entry.at("messages").as_array()[1].as_array()[1].as_int64(), 5760);
}

TEST_F(WsClientTest, ReportsHowThePeerEndedTheConnection) {
  FakeService peer("ws_peer");
  ASSERT_TRUE(peer.ok()) << peer.logs();
  struct Case {
    const char* query;
    End::Kind kind;
    int code;
    const char* reason;
  } cases[] = {
      {"mode=close&code=1000&reason=bye", End::normal_close, 1000, "bye"},
      {"mode=close&code=1001", End::normal_close, 1001, ""},
      {"mode=close&code=4001&reason=go+away", End::error_close, 4001, "go away"},
      {"mode=close&code=1011&reason=boom", End::error_close, 1011, "boom"},
      {"mode=drop", End::error_close, 1006, ""},
      // The close frame came, though the connection was gone before its answer could go out.
      {"mode=closedrop&code=1012&reason=service+restart", End::error_close, 1012, "service restart"},
      {"mode=closedrop&code=1000", End::normal_close, 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    run([&]() -> asio::awaitable<void> {
      auto conn = co_await zeph::ws_client::connect(ws_url(peer, c.query));
      EXPECT_TRUE(conn.ok()) << conn.error();
      if (!conn) co_return;
      EXPECT_TRUE((co_await conn.value()->send_text("x")).ok());
      EXPECT_FALSE(co_await conn.value()->read());
      const End& end = conn.value()->end();
      EXPECT_EQ(end.kind, c.kind);
      EXPECT_EQ(end.code, c.code);
      EXPECT_EQ(end.reason, c.reason);
      // Only a connection that no close frame ended says what failed on this side.
      EXPECT_EQ(end.error.empty(), c.code != 1006) << end.error;
    });
  }
}

TEST_F(WsClientTest, AMessageOverTheLimitEndsTheConnectionWith1009) {
  FakeService peer("ws_peer");
  ASSERT_TRUE(peer.ok()) << peer.logs();
  run([&]() -> asio::awaitable<void> {
    Options o;
    o.message_limit = 1000;
    auto small = co_await zeph::ws_client::connect(ws_url(peer, "mode=big&size=1000"), o);
    EXPECT_TRUE(small.ok()) << small.error();
    if (!small) co_return;
    auto m = co_await small.value()->read();
    EXPECT_TRUE(m && m->data.size() == 1000);
    co_await small.value()->close();

    auto big = co_await zeph::ws_client::connect(ws_url(peer, "mode=big&size=1001"), o);
    EXPECT_TRUE(big.ok()) << big.error();
    if (!big) co_return;
    EXPECT_FALSE(co_await big.value()->read());
    EXPECT_EQ(big.value()->end().kind, End::error_close);
    EXPECT_EQ(big.value()->end().code, 1009);
    EXPECT_FALSE(big.value()->end().error.empty());

    Options unlimited;  // no limit at all: 20 MB come through
    auto huge = co_await zeph::ws_client::connect(ws_url(peer, "mode=big&size=20000000"), unlimited);
    EXPECT_TRUE(huge.ok()) << huge.error();
    if (!huge) co_return;
    auto h = co_await huge.value()->read();
    EXPECT_TRUE(h && h->data.size() == 20000000u);
  });
}

TEST_F(WsClientTest, KeepAlivePingsAndTheirTimeOut) {
  FakeService peer("ws_peer");
  ASSERT_TRUE(peer.ok()) << peer.logs();
  Options o;
  o.ping_interval = 100ms;
  o.ping_timeout = 300ms;
  run([&]() -> asio::awaitable<void> {
    // A peer that answers pings keeps the connection open while reads wait.
    auto alive = co_await zeph::ws_client::connect(ws_url(peer, "mode=echo"), o);
    EXPECT_TRUE(alive.ok()) << alive.error();
    if (!alive) co_return;
    auto conn = alive.value();
    bool read_done = false;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, read_all(conn, &read_done), asio::detached);
    co_await sleep_for(1000ms);
    EXPECT_FALSE(conn->ended());
    co_await conn->close();
    co_await sleep_for(100ms);
    EXPECT_TRUE(read_done);

    // A peer that never answers: the connection ends as 1011 after the time-out.
    auto silent = co_await zeph::ws_client::connect(ws_url(peer, "mode=nopong"), o);
    EXPECT_TRUE(silent.ok()) << silent.error();
    if (!silent) co_return;
    EXPECT_FALSE(co_await silent.value()->read());
    EXPECT_EQ(silent.value()->end().kind, End::error_close);
    EXPECT_EQ(silent.value()->end().code, 1011);
    EXPECT_EQ(silent.value()->end().reason, "keepalive ping timeout");
    EXPECT_EQ(silent.value()->end().error, "keepalive ping timeout");
  });
  auto log = peer_log(peer);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_GE(log[1].at("pings").as_int64(), 1);
}

TEST_F(WsClientTest, OpeningFailuresNameTheStepButNeverTheAddress) {
  FakeService peer("ws_peer");
  ASSERT_TRUE(peer.ok()) << peer.logs();
  struct Case {
    std::string url;
    std::string starts_with;
  } cases[] = {
      {ws_url(peer, "mode=refuse&token=secret"), "handshake: server answered 403"},
      {"ws://127.0.0.1:1/ws?token=secret", "connect: "},
      {"http://127.0.0.1:1/ws?token=secret", "unsupported URL scheme: http"},
      {"ws://[bad/ws?token=secret", "invalid URL"},
      {ws_url(peer, "mode=echo&token=secret", /*tls=*/true), "TLS handshake: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    run([&]() -> asio::awaitable<void> {
      Options o;
      o.open_timeout = 5s;
      auto conn = co_await zeph::ws_client::connect(c.url, o);
      EXPECT_FALSE(conn.ok());
      if (conn) co_return;
      EXPECT_EQ(conn.error().rfind(c.starts_with, 0), 0u) << conn.error();
      EXPECT_EQ(conn.error().find("secret"), std::string::npos) << conn.error();
    });
  }
}

TEST_F(WsClientTest, SpeaksTlsToAVerifiedPeerAndRefusesAnotherName) {
  const auto& ca = norvu::test::test_ca();
  ASSERT_FALSE(ca.cert_file.empty());
  auto tls = ca.tls();
  FakeService good("ws_peer", {}, &tls);
  ASSERT_TRUE(good.ok()) << good.logs();
  FakeService::Tls other{ca.other_cert_file, ca.other_key_file};
  FakeService bad("ws_peer", {}, &other);
  ASSERT_TRUE(bad.ok()) << bad.logs();
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await zeph::ws_client::connect(ws_url(good, "mode=echo", true));
    EXPECT_TRUE(conn.ok()) << conn.error();
    if (conn) {
      EXPECT_TRUE((co_await conn.value()->send_text("over tls")).ok());
      auto m = co_await conn.value()->read();
      EXPECT_TRUE(m && m->data == "over tls");
      co_await conn.value()->close();
    }
    auto refused = co_await zeph::ws_client::connect(ws_url(bad, "mode=echo", true));
    EXPECT_FALSE(refused.ok());
    if (!refused) {
      EXPECT_EQ(refused.error().rfind("TLS handshake: ", 0), 0u) << refused.error();
    }
  });
}

}  // namespace
