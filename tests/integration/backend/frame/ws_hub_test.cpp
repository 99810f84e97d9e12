// The "/ws" hub from outside: the token rule, ping and pong, broadcasts of the incoming-call
// trigger, and clients that vanish or misbehave.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "integration/backend/frame/backend_process.h"

namespace norvu::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class WsHub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new BackendProcess(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  std::string ws_target() const { return "/ws?token=" + backend_->token(); }
  static BackendProcess* backend_;
};
BackendProcess* WsHub::backend_ = nullptr;

TEST_F(WsHub, WrongOrMissingTokenIsRefusedWith1008) {
  std::vector<std::string> targets{"/ws", "/ws?token=wrong", "/ws?x=" + backend_->token()};
  for (const auto& [what, token] : near_miss_tokens(backend_->token()))
    targets.push_back("/ws?token=" + token);
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    WsClient ws;
    std::string error;
    if (ws.connect(backend_->port(), target, &error)) {
      auto m = ws.read(3s);
      EXPECT_FALSE(m);
      EXPECT_EQ(ws.close_code(), 1008);
    } else {
      ADD_FAILURE() << "refused without a close code: " << error;
    }
  }
  // An unknown WebSocket path is refused at the handshake.
  WsClient unknown;
  std::string error;
  EXPECT_FALSE(unknown.connect(backend_->port(), "/ws/unknown?token=" + backend_->token(), &error));
  EXPECT_NE(error.find("404"), std::string::npos) << error;
  // The right query token opens it.
  WsClient ok;
  ASSERT_TRUE(ok.connect(backend_->port(), ws_target()));
}

TEST_F(WsHub, PingGetsPongAndOtherObjectsAreIgnored) {
  WsClient ws;
  std::string error;
  ASSERT_TRUE(ws.connect(backend_->port(), ws_target(), &error)) << error;
  ASSERT_TRUE(ws.send_text(R"({"type":"ping"})"));
  auto m = ws.read();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is_text);
  EXPECT_EQ(m->data, R"({"type":"pong"})");

  ASSERT_TRUE(ws.send_text(R"({"type":"hello","x":1})"));
  ASSERT_TRUE(ws.send_text(R"({"no_type":true})"));
  EXPECT_FALSE(ws.read(300ms));
  EXPECT_FALSE(ws.closed());
  ASSERT_TRUE(ws.send_text(R"({"type":"ping"})"));
  m = ws.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"type":"pong"})");
}

TEST_F(WsHub, BadFramesEndTheConnection) {
  struct Case {
    const char* name;
    bool binary;
    std::string data;
  };
  std::vector<Case> cases = {
      {"not JSON", false, "hello"},
      {"JSON but not an object", false, "[1,2,3]"},
      {"binary", true, std::string("\x00\x01", 2)},
      {"oversized", false, "{\"type\":\"" + std::string(2 << 20, 'a') + "\"}"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient bystander, ws;
    ASSERT_TRUE(bystander.connect(backend_->port(), ws_target()));
    ASSERT_TRUE(ws.connect(backend_->port(), ws_target()));
    c.binary ? ws.send_binary(c.data) : ws.send_text(c.data);
    EXPECT_FALSE(ws.read(3s));
    EXPECT_TRUE(ws.closed());
    // The other client is not disturbed.
    ASSERT_TRUE(bystander.send_text(R"({"type":"ping"})"));
    auto m = bystander.read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, R"({"type":"pong"})");
  }
}

TEST_F(WsHub, InboundCallReachesEveryClient) {
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(clients.back()->connect(backend_->port(), ws_target()));
  }
  // The hub has them once a ping round-trip has completed for each.
  for (auto& c : clients) {
    c->send_text(R"({"type":"ping"})");
    ASSERT_TRUE(c->read());
  }
  ASSERT_EQ(backend_->get("/api/phone/inbound?caller=alice&agent_id=a7", false).status, 200);
  for (auto& c : clients) {
    auto m = c->read();
    ASSERT_TRUE(m);
    auto v = json::parse(m->data).as_object();
    std::vector<std::string> keys;
    for (auto& kv : v) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "caller", "call_id", "agent_id", "ts"}));
    EXPECT_EQ(v["type"], "phone:incoming_call");
    EXPECT_EQ(v["caller"], "alice");
    EXPECT_TRUE(v["call_id"].is_null());
    EXPECT_EQ(v["agent_id"], "a7");
    std::string ts(v["ts"].as_string());
    EXPECT_EQ(ts.size(), std::string("2027-01-01T00:00:00.000000+00:00").size()) << ts;
    EXPECT_EQ(ts.substr(ts.size() - 6), "+00:00");
  }
  // POST with no query: three nulls.
  ASSERT_EQ(backend_->request("POST", "/api/phone/inbound", "", false).status, 200);
  auto m = clients[0]->read();
  ASSERT_TRUE(m);
  EXPECT_NE(m->data.find(R"("caller":null,"call_id":null,"agent_id":null)"), std::string::npos)
      << m->data;
}

TEST_F(WsHub, QueryBytesThatAreNotUtf8KeepTheFramesValid) {
  // Anyone may call the trigger; bytes that are not UTF-8 must not break the page's frames.
  WsClient ws;
  ASSERT_TRUE(ws.connect(backend_->port(), ws_target()));
  ws.send_text(R"({"type":"ping"})");
  ASSERT_TRUE(ws.read());
  ASSERT_EQ(backend_->get("/api/phone/inbound?caller=%FF%FEx&call_id=%C3%A9", false).status, 200);
  auto m = ws.read();
  ASSERT_TRUE(m) << "the client lost its connection";
  auto v = json::parse(m->data).as_object();
  EXPECT_EQ(v["caller"], "\xef\xbf\xbd\xef\xbf\xbdx");
  EXPECT_EQ(v["call_id"], "\xc3\xa9");
  ws.send_text(R"({"type":"ping"})");
  EXPECT_TRUE(ws.read());
}

TEST_F(WsHub, VanishedClientDoesNotStopTheBroadcast) {
  WsClient gone, stays;
  ASSERT_TRUE(gone.connect(backend_->port(), ws_target()));
  ASSERT_TRUE(stays.connect(backend_->port(), ws_target()));
  for (auto* c : {&gone, &stays}) {
    c->send_text(R"({"type":"ping"})");
    ASSERT_TRUE(c->read());
  }
  gone.drop();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(backend_->get("/api/phone/inbound?call_id=" + std::to_string(i), false).status, 200);
    auto m = stays.read();
    ASSERT_TRUE(m);
    EXPECT_NE(m->data.find("\"call_id\":\"" + std::to_string(i) + "\""), std::string::npos);
  }
  EXPECT_TRUE(backend_->proc().running());
}

}  // namespace
}  // namespace norvu::test
