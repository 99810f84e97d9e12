// The WebSocket bridge against scripted loopback servers: ids, what goes out and in, and the
// five ways a connection ends with their last events.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/json.hpp>

#include <thread>

#include "backend/state.h"
#include "net_bridge/ws_bridge.h"
#include "recording_channel.h"
#include "support/test_env.h"
#include "support/ws_test_server.h"

namespace norvu::test {
namespace {

using Session = ScriptedWsServer::Session;
using Events = std::vector<std::string>;
namespace websocket = boost::beast::websocket;

const std::string kOpen = R"({"kind":"open"})";
const std::string kClose1000 = R"({"kind":"close","code":1000,"reason":""})";
const std::string kClose1006 = R"({"kind":"close","code":1006,"reason":""})";

int connects_in_this_process = 0;

void close_quietly(Session& s, const websocket::close_reason& reason) {
  boost::system::error_code ec;
  s.ws.close(reason, ec);
}

class WsBridge : public ::testing::Test {
 protected:
  // A bridge of its own that reaches the backend at this port.
  void use_port(std::uint16_t port) { bridge_ = std::make_unique<net_bridge::WsBridge>(port); }
  std::unique_ptr<net_bridge::WsBridge> bridge_ = std::make_unique<net_bridge::WsBridge>(free_port());

  std::uint64_t connect(const std::string& url, std::shared_ptr<RecordingChannel> channel) {
    auto id = bridge_->connect(url, std::move(channel));
    EXPECT_TRUE(id.ok()) << id.error();
    ++connects_in_this_process;
    return id.ok() ? id.value() : 0;
  }

  // Waits until the connection has left the table.
  bool gone(std::uint64_t id) {
    return wait_until(
        [&] { return bridge_->send(id, std::nullopt, std::nullopt).error() ==
                     "ws connection not found"; },
        std::chrono::seconds(10));
  }

  static bool ends_with(RecordingChannel& ch, const std::string& last) {
    return ch.wait([&](const Events& ev) { return !ev.empty() && ev.back() == last; });
  }
};

TEST_F(WsBridge, IdsStartAtOneAndCountUp) {
  ScriptedWsServer server([](Session& s) { close_quietly(s, websocket::close_code::normal); });
  use_port(server.port());
  const bool first_of_run = connects_in_this_process == 0;
  auto a = std::make_shared<RecordingChannel>();
  auto b = std::make_shared<RecordingChannel>();
  auto id1 = connect("ws://127.0.0.1/ws", a);
  auto id2 = connect("ws://127.0.0.1/ws", b);
  if (first_of_run) {
    EXPECT_EQ(id1, 1u);
  }
  EXPECT_EQ(id2, id1 + 1);
  EXPECT_TRUE(gone(id1));
  EXPECT_TRUE(gone(id2));
}

TEST_F(WsBridge, ReachesTheBackendPortWithTheUrlsHostAndTarget) {
  ScriptedWsServer server([](Session& s) { close_quietly(s, websocket::close_code::normal); });
  use_port(server.port());
  auto ch = std::make_shared<RecordingChannel>();
  connect("ws://some-host.example:9999/ws/path?token=abc&x=%20y", ch);
  ASSERT_TRUE(ch->wait_kind("close"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.target(), "/ws/path?token=abc&x=%20y");
  EXPECT_EQ(req[boost::beast::http::field::host], "some-host.example:9999");
  for (auto field : {boost::beast::http::field::origin,
                     boost::beast::http::field::sec_websocket_protocol,
                     boost::beast::http::field::sec_websocket_extensions,
                     boost::beast::http::field::user_agent}) {
    EXPECT_EQ(req.count(field), 0u) << req;
  }
  EXPECT_EQ(ch->events(),
            (Events{kOpen, R"({"kind":"close","code":1000,"reason":""})"}));
}

TEST_F(WsBridge, FailuresBeforeOpenGiveErrorThenClose1006) {
  struct Case {
    const char* name;
    bool server_up;
    bool refuse;
    std::string url;
  } cases[] = {
      {"backend down", false, false, "ws://127.0.0.1/ws"},
      {"upgrade refused", true, true, "ws://127.0.0.1/ws"},
      {"unusable url", true, false, "not a url"},
      {"wrong scheme", true, false, "http://127.0.0.1/ws"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScriptedWsServer> server;
    if (c.server_up) {
      server.emplace([](Session& s) { close_quietly(s, websocket::close_code::normal); }, c.refuse);
      use_port(server->port());
    } else {
      use_port(free_port());
    }
    auto ch = std::make_shared<RecordingChannel>();
    auto id = connect(c.url, ch);
    ASSERT_TRUE(ends_with(*ch, kClose1006));
    auto events = ch->parsed();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].at("kind"), "error");
    EXPECT_FALSE(events[0].at("message").as_string().empty());
    EXPECT_TRUE(gone(id));
  }
}

TEST_F(WsBridge, MessagesQueuedBeforeOpenGoOutInOrder) {
  ScriptedWsServer server([&](Session& s) { server.record_until_end(s); });
  use_port(server.port());
  auto ch = std::make_shared<RecordingChannel>();
  auto id = connect("ws://127.0.0.1/ws", ch);
  ASSERT_TRUE(bridge_->send(id, "one", std::nullopt).ok());
  ASSERT_TRUE(bridge_->send(id, std::nullopt, std::vector<std::uint8_t>{'b', '2'}).ok());
  // Text wins over binary; neither sends nothing.
  ASSERT_TRUE(bridge_->send(id, "three", std::vector<std::uint8_t>{'x'}).ok());
  ASSERT_TRUE(bridge_->send(id, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(bridge_->send(id, "", std::nullopt).ok());
  ASSERT_TRUE(bridge_->close(id).ok());
  ASSERT_TRUE(server.wait_log(5));
  EXPECT_EQ(server.log(), (Events{"text:one", "binary:b2", "text:three", "text:", "closed:1005"}));
  EXPECT_EQ(ch->events(), (Events{kOpen, kClose1000}));
  EXPECT_TRUE(gone(id));
}

TEST_F(WsBridge, UnknownIdsAreReported) {
  const std::uint64_t unknown = 1u << 30;
  EXPECT_EQ(bridge_->send(unknown, "x", std::nullopt).error(), "ws connection not found");
  EXPECT_EQ(bridge_->send(unknown, std::nullopt, std::nullopt).error(),
            "ws connection not found");
  EXPECT_TRUE(bridge_->close(unknown).ok());
}

TEST_F(WsBridge, IncomingMessagesReachThePage) {
  ScriptedWsServer server([&](Session& s) {
    s.ws.text(true);
    s.ws.write(boost::asio::buffer(std::string("h\xC3\xA9llo")));
    s.ws.binary(true);
    std::string bytes("\x00\xFF\x10", 3);
    s.ws.write(boost::asio::buffer(bytes));
    server.record_until_end(s);
  });
  use_port(server.port());
  auto ch = std::make_shared<RecordingChannel>();
  auto id = connect("ws://127.0.0.1/ws", ch);
  ASSERT_TRUE(ch->wait_count(3));
  EXPECT_EQ(ch->events(), (Events{kOpen, "{\"kind\":\"text\",\"data\":\"h\xC3\xA9llo\"}",
                                  R"({"kind":"binary","data":[0,255,16]})"}));
  bridge_->close(id);
  EXPECT_TRUE(gone(id));
}

TEST_F(WsBridge, APageWithoutRoomHoldsBackTheReadsButNotTheSends) {
  ScriptedWsServer server([&](Session& s) {
    s.ws.text(true);
    for (const char* text : {"one", "two", "three"}) s.ws.write(boost::asio::buffer(std::string(text)));
    server.record_until_end(s);
  });
  use_port(server.port());
  auto ch = std::make_shared<RecordingChannel>();
  ch->fill();
  auto id = connect("ws://127.0.0.1/ws", ch);
  ASSERT_TRUE(ch->wait_waiting());
  ASSERT_TRUE(bridge_->send(id, std::string("out"), std::nullopt).ok());
  ASSERT_TRUE(server.wait_log(1));
  EXPECT_EQ(server.log(), (Events{"text:out"})) << "the page's messages still go out";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ch->events(), (Events{kOpen, R"({"kind":"text","data":"one"})"}))
      << "read on without room";
  ch->let_go();
  ASSERT_TRUE(ch->wait_count(4));
  EXPECT_EQ(ch->events(), (Events{kOpen, R"({"kind":"text","data":"one"})",
                                  R"({"kind":"text","data":"two"})",
                                  R"({"kind":"text","data":"three"})"}));
  bridge_->close(id);
  EXPECT_TRUE(gone(id));
}

TEST_F(WsBridge, CloseDoesNotWaitForTheServer) {
  // The server reads the close frame raw and never answers it.
  std::atomic<bool> release{false};
  ScriptedWsServer server([&](Session& s) {
    char header[2];
    boost::system::error_code ec;
    boost::asio::read(s.ws.next_layer(), boost::asio::buffer(header), ec);
    if (!ec) server.record("opcode:" + std::to_string(header[0] & 0x0F) +
                           " length:" + std::to_string(header[1] & 0x7F));
    wait_until([&] { return release.load(); }, std::chrono::seconds(20));
  });
  use_port(server.port());
  auto ch = std::make_shared<RecordingChannel>();
  auto id = connect("ws://127.0.0.1/ws", ch);
  ASSERT_TRUE(ch->wait_count(1));
  bridge_->close(id);
  EXPECT_TRUE(ends_with(*ch, kClose1000));
  ASSERT_TRUE(server.wait_log(1));
  EXPECT_EQ(server.log()[0], "opcode:8 length:0");  // a close frame without status code
  // Once closed, the id only answers that the channel is closed or gone.
  auto late = bridge_->send(id, "late", std::nullopt);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error() == "sending on a closed channel" ||
              late.error() == "ws connection not found")
      << late.error();
  EXPECT_TRUE(gone(id));
  release = true;
  EXPECT_EQ(ch->events(), (Events{kOpen, kClose1000}));
}

TEST_F(WsBridge, CloseRightAfterConnect) {
  ScriptedWsServer server([&](Session& s) { server.record_until_end(s); });
  use_port(server.port());
  auto ch = std::make_shared<RecordingChannel>();
  auto id = connect("ws://127.0.0.1/ws", ch);
  bridge_->send(id, "before", std::nullopt);
  bridge_->close(id);
  bridge_->send(id, "after close", std::nullopt);  // queued in the same turn: dropped
  EXPECT_TRUE(ends_with(*ch, kClose1000));
  EXPECT_EQ(ch->events(), (Events{kOpen, kClose1000}));
  ASSERT_TRUE(server.wait_log(2));
  EXPECT_EQ(server.log(), (Events{"text:before", "closed:1005"}));
  EXPECT_TRUE(gone(id));
}

TEST_F(WsBridge, ServerCloseFramesReachThePage) {
  std::atomic<bool> release{false};
  struct Case {
    const char* name;
    std::function<void(Session&)> close;
    std::string last;
  } cases[] = {
      {"code and reason",
       [](Session& s) {
         close_quietly(s, websocket::close_reason(static_cast<websocket::close_code>(4000), "bye now"));
       },
       R"({"kind":"close","code":4000,"reason":"bye now"})"},
      {"no code", [](Session& s) { close_quietly(s, websocket::close_reason{}); },
       R"({"kind":"close","code":1005,"reason":""})"},
      {"reason holding a NUL byte",
       [](Session& s) {
         close_quietly(s, websocket::close_reason(static_cast<websocket::close_code>(4000),
                                                  boost::beast::string_view("a\0b", 3)));
       },
       R"({"kind":"close","code":4000,"reason":"a\u0000b"})"},
      {"code not allowed",
       [](Session& s) {
         s.raw_write(std::string("\x88\x02\x03\xEC", 4));  // close with 1004
         boost::system::error_code ec;
         char sink[64];
         s.ws.next_layer().read_some(boost::asio::buffer(sink), ec);
         s.ws.next_layer().close(ec);
       },
       R"({"kind":"close","code":1002,"reason":"Protocol violation"})"},
      {"code not allowed, then silence",
       [&](Session& s) {
         // The server neither answers nor closes until the page has its events.
         s.raw_write(std::string("\x88\x02\x03\xEC", 4));
         wait_until([&] { return release.load(); }, std::chrono::seconds(30));
       },
       R"({"kind":"close","code":1002,"reason":"Protocol violation"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    release = false;
    ScriptedWsServer server([&](Session& s) {
      s.ws.text(true);
      s.ws.write(boost::asio::buffer(std::string("hi")));
      c.close(s);
    });
    use_port(server.port());
    auto ch = std::make_shared<RecordingChannel>();
    auto id = connect("ws://127.0.0.1/ws", ch);
    ASSERT_TRUE(ends_with(*ch, c.last)) << testing::PrintToString(ch->events());
    EXPECT_EQ(ch->events(), (Events{kOpen, R"({"kind":"text","data":"hi"})", c.last}));
    EXPECT_TRUE(gone(id));
    release = true;
  }
}

TEST_F(WsBridge, ATextThatIsNotUtf8EndsTheConnection) {
  ScriptedWsServer server([&](Session& s) {
    // "h" and the first byte of a two-byte character, then an empty last fragment.
    s.raw_write(std::string("\x01\x02h\xC3\x80\x00", 6));
    server.record_until_end(s);
  });
  use_port(server.port());
  auto ch = std::make_shared<RecordingChannel>();
  auto id = connect("ws://127.0.0.1/ws", ch);
  ASSERT_TRUE(ends_with(*ch, kClose1006));
  auto events = ch->parsed();
  ASSERT_EQ(events.size(), 3u) << testing::PrintToString(ch->events());
  EXPECT_EQ(events[0].at("kind"), "open");
  EXPECT_EQ(events[1].at("kind"), "error");
  EXPECT_TRUE(gone(id));
}

TEST_F(WsBridge, PingIsAnsweredAndNotReported) {
  ScriptedWsServer server([&](Session& s) {
    s.ws.control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind == websocket::frame_type::pong) server.record("pong:" + std::string(payload));
    });
    s.ws.ping("are you there");
    server.record_until_end(s);
  });
  use_port(server.port());
  auto ch = std::make_shared<RecordingChannel>();
  auto id = connect("ws://127.0.0.1/ws", ch);
  ASSERT_TRUE(server.wait_log(1));
  EXPECT_EQ(server.log()[0], "pong:are you there");
  bridge_->close(id);
  ASSERT_TRUE(ends_with(*ch, kClose1000));
  EXPECT_EQ(ch->events(), (Events{kOpen, kClose1000}));
}

TEST_F(WsBridge, AFrameArrivingInPiecesIsDeliveredOnce) {
  ScriptedWsServer server([&](Session& s) {
    const std::string payload = "split across reads";
    std::string frame = std::string("\x81", 1) + static_cast<char>(payload.size()) + payload;
    s.raw_write(frame.substr(0, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    s.raw_write(frame.substr(1, 6));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    s.raw_write(frame.substr(7));
    server.record_until_end(s);
  });
  use_port(server.port());
  auto ch = std::make_shared<RecordingChannel>();
  auto id = connect("ws://127.0.0.1/ws", ch);
  ASSERT_TRUE(ch->wait_count(2));
  bridge_->close(id);
  ASSERT_TRUE(ends_with(*ch, kClose1000));
  EXPECT_EQ(ch->events(),
            (Events{kOpen, R"({"kind":"text","data":"split across reads"})", kClose1000}));
}

TEST_F(WsBridge, DroppedConnectionGivesErrorThenClose1006) {
  ScriptedWsServer server([&](Session& s) {
    s.ws.text(true);
    s.ws.write(boost::asio::buffer(std::string("last words")));
    boost::system::error_code ec;
    s.ws.next_layer().shutdown(boost::asio::socket_base::shutdown_both, ec);
    s.ws.next_layer().close(ec);
  });
  use_port(server.port());
  auto ch = std::make_shared<RecordingChannel>();
  auto id = connect("ws://127.0.0.1/ws", ch);
  ASSERT_TRUE(ends_with(*ch, kClose1006));
  auto events = ch->parsed();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].at("data"), "last words");
  EXPECT_EQ(events[2].at("kind"), "error");
  EXPECT_TRUE(gone(id));
}

TEST_F(WsBridge, AGonePageEndsTheConnectionSilently) {
  ScriptedWsServer server([&](Session& s) {
    s.ws.text(true);
    s.ws.write(boost::asio::buffer(std::string("nobody listens")));
    server.record_until_end(s);
  });
  use_port(server.port());
  auto ch = std::make_shared<RecordingChannel>(1);  // takes "open", refuses the rest
  auto id = connect("ws://127.0.0.1/ws", ch);
  EXPECT_TRUE(gone(id));
  ASSERT_TRUE(server.wait_log(1));
  EXPECT_EQ(ch->events(), (Events{kOpen}));
  EXPECT_EQ(ch->attempts(), 2u);
}

TEST_F(WsBridge, EchoesKeepTheirOrderUnderLoad) {
  ScriptedWsServer server([&](Session& s) { server.record_until_end(s, /*echo=*/true); });
  use_port(server.port());
  auto ch = std::make_shared<RecordingChannel>();
  auto id = connect("ws://127.0.0.1/ws", ch);
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i)
    ASSERT_TRUE(bridge_->send(id, "m" + std::to_string(i), std::nullopt).ok());
  ASSERT_TRUE(ch->wait_count(kCount + 1));
  auto events = ch->parsed();
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ(events[static_cast<std::size_t>(i) + 1].at("data").as_string(), "m" + std::to_string(i));
  bridge_->close(id);
  EXPECT_TRUE(gone(id));
}

TEST_F(WsBridge, SendsRacingTheEndOfAConnectionAreRefusedCleanly) {
  // The server closes at once while the page keeps sending: every answer is one of the three,
  // the last event is the server's close, and nothing touches the ended connection.
  ScriptedWsServer server([&](Session& s) {
    close_quietly(s, websocket::close_reason(static_cast<websocket::close_code>(4001), "bye"));
  });
  use_port(server.port());
  const std::string close4001 = R"({"kind":"close","code":4001,"reason":"bye"})";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto ch = std::make_shared<RecordingChannel>();
    auto id = connect("ws://127.0.0.1/ws", ch);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      auto sent = round % 2 ? bridge_->send(id, "x", std::nullopt)
                            : bridge_->send(id, std::nullopt, std::vector<std::uint8_t>{1});
      if (sent.ok()) continue;
      last = sent.error();
      ASSERT_TRUE(last == "sending on a closed channel" || last == "ws connection not found")
          << last;
      if (last == "ws connection not found") break;
    }
    EXPECT_EQ(last, "ws connection not found");
    ASSERT_TRUE(ends_with(*ch, close4001));
    EXPECT_EQ(ch->events(), (Events{kOpen, close4001}));
  }
}

}  // namespace
}  // namespace norvu::test
