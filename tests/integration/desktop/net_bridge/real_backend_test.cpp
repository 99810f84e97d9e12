// The bridges against the backend service itself, started on a free port with a temporary
// data folder.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "net_bridge/http_bridge.h"
#include "net_bridge/ws_bridge.h"
#include "recording_channel.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace norvu::test {
namespace {

const std::string kToken(64, 'a');

class RealBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    ChildOptions options;
    options.argv = {NORVU_BACKEND_EXE};
    options.env = {{"BACKEND_PORT", std::to_string(port_)},
                   {"BACKEND_HOST", "127.0.0.1"},
                   {"NORVU_PHONE_BACKEND_TOKEN", kToken},
                   {"NORVU_PHONE_DATA_PATH", data_.path().string()},
                   {"NORVU_PHONE_ENV_FILE", std::nullopt}};
    backend_ = std::make_unique<ChildProcess>(options);
    if (!wait_until([&] { return port_accepts(port_) || !backend_->running(); },
                    std::chrono::seconds(20)) ||
        !port_accepts(port_))
      FAIL() << "the backend service did not serve: " << backend_->err();
    bridge_ = std::make_unique<net_bridge::WsBridge>(port_);
  }

  std::unique_ptr<net_bridge::WsBridge> bridge_;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::shared_ptr<RecordingChannel> request(const std::string& path, bool with_token) {
    auto channel = std::make_shared<RecordingChannel>();
    net_bridge::HeaderPairs headers;
    if (with_token) headers.emplace_back("X-Norvu-Phone-Token", kToken);
    EXPECT_TRUE(
        net_bridge::backend_request("GET", base() + path, headers, std::nullopt, channel).ok());
    EXPECT_TRUE(channel->wait([](const auto& ev) {
      return !ev.empty() && (ev.back() == R"({"kind":"end"})" ||
                             ev.back().rfind(R"({"kind":"error")", 0) == 0);
    }));
    return channel;
  }

  static std::string body_of(RecordingChannel& channel) {
    std::string body;
    for (const auto& e : channel.parsed())
      if (e.at("kind") == "chunk") body += bytes_of(e.at("data"));
    return body;
  }

  TempDir data_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> backend_;
};

TEST_F(RealBackend, AnswersOfEveryStatusStream) {
  struct Case {
    const char* path;
    bool token;
    int status;
  } cases[] = {{"/", false, 200}, {"/no/such/route", true, 404}, {"/settings", false, 401}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto ch = request(c.path, c.token);
    auto events = ch->parsed();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().at("kind"), "head");
    EXPECT_EQ(events.front().at("status"), c.status);
    EXPECT_EQ(ch->kinds().back(), "end");
    auto body = boost::json::parse(body_of(*ch)).as_object();
    if (c.status == 200) EXPECT_EQ(body.at("service"), "Norvu Phone");
    else EXPECT_TRUE(body.contains("detail"));
  }
}

TEST_F(RealBackend, TheEventHubThroughTheBridge) {
  auto ch = std::make_shared<RecordingChannel>();
  // The page's address names the backend as the page knows it (its Host is checked).
  auto id = bridge_->connect("ws://127.0.0.1:" + std::to_string(port_) + "/ws?token=" + kToken, ch).value();
  ASSERT_TRUE(ch->wait_kind("open"));
  ASSERT_TRUE(bridge_->send(id, R"({"type":"ping"})", std::nullopt).ok());
  ASSERT_TRUE(ch->wait_kind("text"));
  auto events = ch->parsed();
  auto frame = boost::json::parse(events[1].at("data").as_string()).as_object();
  EXPECT_EQ(frame.at("type"), "pong");
  bridge_->close(id);
  EXPECT_TRUE(ch->wait_kind("close"));
  EXPECT_EQ(ch->events().back(), R"({"kind":"close","code":1000,"reason":""})");
}

TEST_F(RealBackend, TheEventHubRefusesAWrongToken) {
  auto ch = std::make_shared<RecordingChannel>();
  bridge_->connect("ws://127.0.0.1:" + std::to_string(port_) + "/ws?token=wrong", ch);
  ASSERT_TRUE(ch->wait_kind("close"));
  auto last = ch->parsed().back();
  auto code = last.at("code").to_number<int>();
  EXPECT_TRUE(code == 1006 || code == 1008) << ch->events().back();
}

TEST(RealBackendDown, OnlyAnErrorComes) {
  auto http = std::make_shared<RecordingChannel>();
  net_bridge::backend_request("GET", "http://127.0.0.1:" + std::to_string(free_port()) + "/", {},
                              std::nullopt, http);
  ASSERT_TRUE(http->wait_count(1));
  EXPECT_EQ(http->kinds(), (std::vector<std::string>{"error"}));
  auto ws = std::make_shared<RecordingChannel>();
  net_bridge::WsBridge bridge(free_port());
  bridge.connect("ws://127.0.0.1/ws", ws);
  ASSERT_TRUE(ws->wait_kind("close"));
  EXPECT_EQ(ws->kinds(), (std::vector<std::string>{"error", "close"}));
  EXPECT_NE(ws->parsed()[0].at("message").as_string().find("refused"), boost::json::string::npos)
      << ws->events()[0];
}

}  // namespace
}  // namespace norvu::test
