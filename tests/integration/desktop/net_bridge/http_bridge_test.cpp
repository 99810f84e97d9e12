// The request bridge against a loopback HTTP server: the events the page gets for answers of
// every kind, the headers that go out and come back, and transport failures.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <thread>

#include "net_bridge/http_bridge.h"
#include "net_bridge/http_client.h"
#include "recording_channel.h"
#include "support/fake_service.h"
#include "support/test_env.h"

namespace norvu::test {
namespace {

using net_bridge::HeaderPairs;
namespace json = boost::json;

std::string pattern(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(i % 251));
  return out;
}

class HttpBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FakeService("bridge_http"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->logs(); }

  std::string url(const std::string& path) const { return server_->base_url() + path; }

  // Runs one request through the bridge's command and waits for its last event.
  std::shared_ptr<RecordingChannel> request(const std::string& method, const std::string& path,
                                            HeaderPairs headers = {},
                                            std::optional<std::vector<std::uint8_t>> body = {}) {
    auto channel = std::make_shared<RecordingChannel>();
    auto answer = net_bridge::backend_request(method, url(path), std::move(headers),
                                              std::move(body), channel);
    EXPECT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(channel->wait([](const auto& ev) {
      return !ev.empty() && (ev.back() == R"({"kind":"end"})" ||
                             ev.back().rfind(R"({"kind":"error")", 0) == 0);
    })) << "no last event";
    return channel;
  }

  static std::string body_of(RecordingChannel& channel) {
    std::string body;
    for (const auto& e : channel.parsed())
      if (e.at("kind") == "chunk") body += bytes_of(e.at("data"));
    return body;
  }

  static FakeService* server_;
};
FakeService* HttpBridge::server_ = nullptr;

TEST_F(HttpBridge, ErrorStatusesStreamLikeAnyAnswer) {
  for (int code : {200, 404, 500}) {
    SCOPED_TRACE(code);
    auto ch = request("GET", "/status/" + std::to_string(code));
    auto events = ch->parsed();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().at("kind"), "head");
    EXPECT_EQ(events.front().at("status"), code);
    EXPECT_EQ(ch->kinds().back(), "end");
    EXPECT_EQ(body_of(*ch), "status " + std::to_string(code));
  }
}

TEST_F(HttpBridge, EmptyAnswerGivesHeadAndEnd) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {{"DELETE", "/status/204", 204}, {"HEAD", "/status/200", 200}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto ch = request(c.method, c.path);
    EXPECT_EQ(ch->kinds(), (std::vector<std::string>{"head", "end"}));
    EXPECT_EQ(ch->parsed().front().at("status"), c.status);
  }
}

TEST_F(HttpBridge, LargeBodiesArriveInBoundedChunksThatJoinToTheBody) {
  for (const char* path : {"/bytes/40000", "/stream/40000"}) {
    SCOPED_TRACE(path);
    auto ch = request("GET", path);
    auto events = ch->parsed();
    ASSERT_GE(events.size(), 4u);
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      ASSERT_EQ(events[i].at("kind"), "chunk");
      auto size = events[i].at("data").as_array().size();
      EXPECT_GE(size, 1u);
      EXPECT_LE(size, 16384u);
    }
    EXPECT_EQ(ch->kinds().back(), "end");
    EXPECT_EQ(body_of(*ch), pattern(40000));
  }
}

TEST_F(HttpBridge, GzipAnswerArrivesDecodedWithoutItsCodingHeaders) {
  auto ch = request("GET", "/gzip");
  std::string expected;
  for (int i = 0; i < 500; ++i) expected += "hello gzip ";
  EXPECT_EQ(body_of(*ch), expected);
  auto events = ch->parsed();
  for (const auto& h : events.front().at("headers").as_array()) {
    EXPECT_NE(h.as_array()[0], "content-encoding");
    EXPECT_NE(h.as_array()[0], "content-length");
  }
  // The client asked for gzip of its own accord.
  auto echo = request("GET", "/echo");
  auto sent = json::parse(body_of(*echo)).at("headers").as_array();
  bool asked = false;
  for (const auto& h : sent)
    if (h.as_array()[0] == "Accept-Encoding") asked = h.as_array()[1] == "gzip";
  EXPECT_TRUE(asked) << body_of(*echo);
}

TEST_F(HttpBridge, AnswerHeadersAreListedAsTheyCame) {
  auto ch = request("GET", "/raw/headers");
  auto head = ch->events().front();
  EXPECT_EQ(head,
            R"({"kind":"head","status":200,"headers":[["x-multi","first"],)"
            R"(["content-type","text/plain"],["x-multi","first"],["x-padded","padded value"],)"
            R"(["x-tab","a\tb"],["connection","close"]]})");
  EXPECT_EQ(body_of(*ch), "ok");
}

TEST_F(HttpBridge, PageHeadersGoOutButForHostConnectionAndLength) {
  auto ch = request("POST", "/echo",
                    {{"HoSt", "evil.example"},
                     {"CONNECTION", "close"},
                     {"Content-Length", "999"},
                     {"X-Norvu-Phone-Token", "abc"},
                     {"Accept-Encoding", "identity"},
                     {"X-Empty", ""}},
                    std::vector<std::uint8_t>{'h', 'i'});
  auto echo = json::parse(body_of(*ch)).as_object();
  EXPECT_EQ(echo.at("method"), "POST");
  EXPECT_EQ(echo.at("body"), "hi");
  std::map<std::string, std::string> sent;
  for (const auto& h : echo.at("headers").as_array())
    sent[std::string(h.as_array()[0].as_string())] = h.as_array()[1].as_string();
  EXPECT_EQ(sent["Host"], "127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_EQ(sent["Content-Length"], "2");
  EXPECT_EQ(sent.count("Connection"), 0u);
  EXPECT_EQ(sent["X-Norvu-Phone-Token"], "abc");
  EXPECT_EQ(sent["Accept-Encoding"], "identity");
  EXPECT_EQ(sent.count("X-Empty"), 1u);
  EXPECT_EQ(sent.count("Content-Type"), 0u);
  EXPECT_EQ(sent.count("Expect"), 0u);
  EXPECT_EQ(sent.count("User-Agent"), 1u);
}

TEST_F(HttpBridge, EmptyBodyIsSentWithLengthZeroAndAbsentBodyWithNone) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> body;
    bool has_length;
  } cases[] = {{"empty", std::vector<std::uint8_t>{}, true}, {"absent", std::nullopt, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = request("PUT", "/echo", {}, c.body);
    auto echo = json::parse(body_of(*ch)).as_object();
    EXPECT_EQ(echo.at("method"), "PUT");
    bool length_zero = false, has_length = false;
    for (const auto& h : echo.at("headers").as_array()) {
      if (h.as_array()[0] == "Content-Length") {
        has_length = true;
        length_zero = h.as_array()[1] == "0";
      }
    }
    EXPECT_EQ(has_length, c.has_length);
    if (c.has_length) EXPECT_TRUE(length_zero);
  }
}

TEST_F(HttpBridge, RedirectsAreFollowedUpToFive) {
  auto ok = request("GET", "/redirect/5");
  EXPECT_EQ(body_of(*ok), "done");
  EXPECT_EQ(ok->parsed().front().at("status"), 200);
  auto too_many = request("GET", "/redirect/6");
  EXPECT_EQ(too_many->kinds(), (std::vector<std::string>{"error"}));
}

TEST_F(HttpBridge, CredentialsAreNotSentOnToAnotherOrigin) {
  const std::string port = std::to_string(server_->port());
  const std::string same = "http://127.0.0.1:" + port;
  const std::string other = "http://localhost:" + port;  // another host: another origin
  const HeaderPairs page = {{"X-Norvu-Phone-Token", "tok"},
                            {"Authorization", "Bearer a"},
                            {"Cookie", "c=1"},
                            {"Proxy-Authorization", "Basic cDpx"},
                            {"X-Other", "kept"}};
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> sent;  // of the page's headers, in the page's order
  } cases[] = {
      {"no redirect", "/echo",
       {"X-Norvu-Phone-Token", "Authorization", "Cookie", "Proxy-Authorization", "X-Other"}},
      {"same origin", "/redirect-to?to=/echo",
       {"X-Norvu-Phone-Token", "Authorization", "Cookie", "Proxy-Authorization", "X-Other"}},
      {"other origin", "/redirect-to?to=" + other + "/echo", {"X-Other"}},
      {"other origin and back", "/redirect-to?to=" + other + "/redirect-to?to=" + same + "/echo", {"X-Other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = request("GET", c.path, page);
    ASSERT_EQ(ch->parsed().front().at("status"), 200);
    auto echo = json::parse(body_of(*ch)).as_object();
    std::vector<std::string> sent;
    for (const auto& h : echo.at("headers").as_array()) {
      std::string name(h.as_array()[0].as_string());
      for (const auto& p : page)
        if (p.first == name) sent.push_back(name);
    }
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_F(HttpBridge, AFollowedRedirectKeepsOrDropsTheMethodAndBody) {
  struct Case {
    const char* method;
    int code;
    const char* method_after;
    const char* body_after;
  } cases[] = {{"POST", 302, "GET", ""}, {"POST", 303, "GET", ""}, {"PUT", 303, "GET", ""},
               {"POST", 307, "POST", "hi"}, {"PUT", 308, "PUT", "hi"}, {"PUT", 302, "PUT", "hi"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.code));
    auto ch = request(c.method, "/redirect-to?code=" + std::to_string(c.code) + "&to=/echo",
                      {{"Content-Type", "text/plain"}}, std::vector<std::uint8_t>{'h', 'i'});
    ASSERT_EQ(ch->parsed().front().at("status"), 200);
    auto echo = json::parse(body_of(*ch)).as_object();
    EXPECT_EQ(echo.at("method"), c.method_after);
    EXPECT_EQ(echo.at("body"), c.body_after);
    bool has_type = false;
    for (const auto& h : echo.at("headers").as_array()) has_type |= h.as_array()[0] == "Content-Type";
    EXPECT_EQ(has_type, std::string(c.body_after) == "hi") << "the body's type goes with the body";
  }
}

TEST_F(HttpBridge, BrokenAnswersEndInError) {
  auto body = request("GET", "/raw/drop-body");
  auto kinds = body->kinds();
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds.front(), "head");
  EXPECT_EQ(kinds.back(), "error");
  EXPECT_EQ(body_of(*body), pattern(100));

  auto headers = request("GET", "/raw/drop-headers");
  EXPECT_EQ(headers->kinds(), (std::vector<std::string>{"error"}));
}

TEST_F(HttpBridge, TransportFailuresGiveOnlyAnError) {
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(free_port()) + "/x"},
      {"unusable url", "not a url"},
      {"no such scheme", "file:///etc/passwd"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = std::make_shared<RecordingChannel>();
    ASSERT_TRUE(net_bridge::backend_request("GET", c.url, {}, std::nullopt, channel).ok());
    ASSERT_TRUE(channel->wait_count(1));
    auto events = channel->parsed();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("kind"), "error");
    EXPECT_FALSE(events[0].at("message").as_string().empty());
  }
}

TEST_F(HttpBridge, UnsafeMethodsAndHeadersAreRefused) {
  struct Case {
    const char* name;
    std::string method;
    HeaderPairs headers;
  } cases[] = {
      {"method with a line break", "GET /x HTTP/1.1\r\nX:", {}},
      {"header value with a line break", "GET", {{"X-A", "1\r\nX-Injected: 2"}}},
      {"header name with a colon", "GET", {{"X-A: 1", "2"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = std::make_shared<RecordingChannel>();
    ASSERT_TRUE(
        net_bridge::backend_request(c.method, url("/echo"), c.headers, std::nullopt, channel)
            .ok());
    ASSERT_TRUE(channel->wait_count(1));
    EXPECT_EQ(channel->kinds(), (std::vector<std::string>{"error"}));
  }
}

TEST_F(HttpBridge, AGonePageStopsTheStream) {
  struct Case {
    std::size_t accepted;
  } cases[] = {{0}, {1}, {2}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.accepted);
    auto channel = std::make_shared<RecordingChannel>(c.accepted);
    ASSERT_TRUE(
        net_bridge::backend_request("GET", url("/stream/40000"), {}, std::nullopt, channel).ok());
    ASSERT_TRUE(channel->wait_attempts(c.accepted + 1, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Exactly one refused delivery, then nothing more.
    EXPECT_EQ(channel->attempts(), c.accepted + 1);
    EXPECT_EQ(channel->events().size(), c.accepted);
  }
}

TEST_F(HttpBridge, APageWithoutRoomHoldsBackTheBody) {
  auto channel = std::make_shared<RecordingChannel>();
  channel->fill();
  ASSERT_TRUE(
      net_bridge::backend_request("GET", url("/stream/40000"), {}, std::nullopt, channel).ok());
  ASSERT_TRUE(channel->wait_waiting());
  const std::size_t held = channel->events().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(channel->events().size(), held) << "read on without room";
  EXPECT_LT(held, 10u);
  channel->let_go();
  ASSERT_TRUE(channel->wait_kind("end"));
  EXPECT_EQ(body_of(*channel), pattern(40000));
}

TEST_F(HttpBridge, IdleConnectionsAreKeptOnePerHost) {
  for (int i = 0; i < 3; ++i) request("GET", "/status/200");
  EXPECT_EQ(net_bridge::shared_http_client().idle_count(), 1u);
}

}  // namespace
}  // namespace norvu::test
