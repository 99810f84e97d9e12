// The backend's HTTP layers seen from outside: liveness, the token check, CORS, the route
// layer's own answers, and bad requests that must not disturb anyone else.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include "integration/backend/frame/backend_process.h"

namespace norvu::test {
namespace {

namespace json = boost::json;

// Sends raw bytes and reads what comes back until the server closes or 3 s pass.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  asio::write(s, asio::buffer(bytes), ec);
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::string out;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  s.non_blocking(true);
  while (std::chrono::steady_clock::now() < deadline) {
    auto n = s.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

class HttpLayers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    BackendProcess::Options o;
    o.env["NORVU_PHONE_EXTRA_CORS_ORIGIN"] = " https://extra.example , ,http://other.example ";
    // Buffered output: lines must still show up once the service is idle.
    o.env["NORVU_PHONE_UNBUFFERED"] = std::nullopt;
    backend_ = new BackendProcess(o);
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  static BackendProcess* backend_;
};
BackendProcess* HttpLayers::backend_ = nullptr;

TEST_F(HttpLayers, LivenessAnswersWithoutTokenAndLeavesNoAccessLine) {
  auto& b = *backend_;
  auto res = b.get("/", false);
  ASSERT_EQ(res.status, 200) << res.error << b.err();
  auto v = json::parse(res.body).as_object();
  std::vector<std::string> keys;
  for (auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"service", "version", "status", "time"}));
  EXPECT_EQ(v["service"], "Norvu Phone");
  EXPECT_EQ(v["version"], "1.0.0");
  EXPECT_EQ(v["status"], "healthy");
  EXPECT_NE(std::string(v["time"].as_string()).find("+00:00"), std::string::npos);

  // A later request's line shows up; the liveness poll's never does.
  ASSERT_EQ(b.get("/settings?probe=1").status, 200);
  ASSERT_TRUE(b.proc().wait_for_out("/settings?probe=1", std::chrono::seconds(5))) << b.out();
  EXPECT_EQ(b.out().find("\"GET / HTTP"), std::string::npos) << b.out();
}

TEST_F(HttpLayers, TokenCheck) {
  auto& b = *backend_;
  const std::string t = b.token();
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  std::vector<Case> cases = {
      {"no token", "/settings", {}, 401},
      {"header", "/settings", {{"X-Norvu-Phone-Token", t}}, 200},
      {"header in upper case", "/settings", {{"X-NORVU-PHONE-TOKEN", t}}, 200},
      {"header in lower case", "/settings", {{"x-norvu-phone-token", t}}, 200},
      {"query token", "/settings?token=" + t, {}, 200},
      {"empty header, query token", "/settings?token=" + t, {{"X-Norvu-Phone-Token", ""}}, 200},
      {"wrong header beats right query",
       "/settings?token=" + t,
       {{"X-Norvu-Phone-Token", "nope"}},
       401},
      {"wrong token", "/settings?token=nope", {}, 401},
      {"prefix of the token", "/settings?token=" + t.substr(0, 10), {}, 401},
      {"token with extra", "/settings?token=" + t + "x", {}, 401},
      {"inbound is exempt", "/api/phone/inbound", {}, 200},
      {"callback with trailing slash is not exempt", "/api/norvu/callback/", {}, 401},
      {"unknown path without token", "/nothing/here", {}, 401},
      {"unknown path with token", "/nothing/here", {{"X-Norvu-Phone-Token", t}}, 404},
  };
  const auto misses = near_miss_tokens(t);  // the names below point into it
  for (const auto& [what, token] : misses) {
    cases.push_back({what.c_str(), "/settings?token=" + token, {}, 401});
    cases.push_back({what.c_str(), "/settings", {{"X-Norvu-Phone-Token", token}}, 401});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = http_request(b.port(), "GET", c.target, c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 401) {
      EXPECT_EQ(res.body, R"({"detail":"Invalid or missing backend token"})");
    }
    if (c.status == 404) {
      EXPECT_EQ(res.body, R"({"detail":"Not Found"})");
    }
  }
}

TEST_F(HttpLayers, RouteLayerAnswers) {
  auto& b = *backend_;
  auto res = b.request("POST", "/settings", "{}");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, R"({"detail":"Method Not Allowed"})");
  // 405 comes only after the token check.
  EXPECT_EQ(b.request("POST", "/settings", "{}", false).status, 401);

  struct Case {
    const char* name;
    std::string body;
    std::string type;
    std::string loc;
  };
  std::vector<Case> cases = {
      {"not JSON", "{nope", "json_invalid", R"(["body",)"},
      {"empty body", "", "missing", R"(["body"])"},
      {"array", "[1,2]", "model_attributes_type", R"(["body"])"},
      {"number for a text", R"({"language": 5})", "string_type", R"(["body","language"])"},
      {"text for a boolean", R"({"recap_aec_enabled": "yes"})", "bool_type",
       R"(["body","recap_aec_enabled"])"},
      {"number for a boolean", R"({"recap_headset_mode": 1})", "bool_type",
       R"(["body","recap_headset_mode"])"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http_request(
        b.port(), "PATCH", "/settings",
        {{"X-Norvu-Phone-Token", b.token()}, {"Content-Type", "application/json"}}, c.body);
    ASSERT_EQ(r.status, 422) << r.body;
    auto detail = json::parse(r.body).as_object()["detail"];
    ASSERT_TRUE(detail.is_array()) << r.body;
    ASSERT_FALSE(detail.as_array().empty());
    EXPECT_EQ(detail.as_array()[0].as_object()["type"], c.type.c_str()) << r.body;
    EXPECT_NE(r.body.find(c.loc), std::string::npos) << r.body;
  }
  // A number beyond a double is shown back as null: the answer stays JSON.
  auto huge = http_request(b.port(), "PATCH", "/settings",
                           {{"X-Norvu-Phone-Token", b.token()}, {"Content-Type", "application/json"}},
                           R"({"theme":1e999999,"language":-1e999999})");
  ASSERT_EQ(huge.status, 422) << huge.body;
  EXPECT_EQ(huge.body.find("Infinity"), std::string::npos) << huge.body;
  boost::system::error_code ec;
  auto shown = json::parse(huge.body, ec);
  ASSERT_FALSE(ec) << huge.body;
  EXPECT_EQ(shown.at("detail").at(0).at("input"), nullptr);
  EXPECT_EQ(shown.at("detail").at(0).at("type"), "string_type");

  // Nothing of a refused body was applied.
  EXPECT_EQ(json::parse(b.get("/settings").body).as_object()["language"], "system");
}

TEST_F(HttpLayers, Cors) {
  auto& b = *backend_;
  // Preflight: answered before the token check.
  auto pre =
      http_request(b.port(), "OPTIONS", "/settings",
                   {{"Origin", "http://localhost:5173"},
                    {"Access-Control-Request-Method", "PATCH"},
                    {"Access-Control-Request-Headers", "content-type, x-norvu-phone-token"}});
  EXPECT_EQ(pre.status, 200) << pre.body;
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin").value_or(""), "http://localhost:5173");
  EXPECT_EQ(pre.header("Access-Control-Allow-Credentials").value_or(""), "true");
  EXPECT_NE(pre.header("Access-Control-Allow-Methods").value_or("").find("PATCH"),
            std::string::npos);

  auto bad =
      http_request(b.port(), "OPTIONS", "/settings",
                   {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(bad.header("Access-Control-Allow-Origin"));

  // A 401 for an allowed origin carries the CORS headers; a foreign origin gets none.
  auto denied = http_request(b.port(), "GET", "/settings", {{"Origin", "https://extra.example"}});
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.header("Access-Control-Allow-Origin").value_or(""), "https://extra.example");
  auto other =
      http_request(b.port(), "GET", "/settings",
                   {{"Origin", "http://other.example"}, {"X-Norvu-Phone-Token", b.token()}});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.header("Access-Control-Allow-Origin").value_or(""), "http://other.example");
  auto foreign = http_request(b.port(), "GET", "/", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_FALSE(foreign.header("Access-Control-Allow-Origin"));

  // An origin is allowed only as a whole: one that extends an allowed origin, cuts it short
  // or names another port of its host is foreign.
  for (const char* origin : {"http://localhost:5173.evil.example", "http://localhost:51730",
                             "http://localhost:5173/", "http://localhost:5174", "http://localhost",
                             "http://localhost:517", "http://127.0.0.1:5173.evil.example",
                             "https://extra.example.evil", "https://extra.example:8443",
                             "norvu://localhost.evil.example", "HTTP://LOCALHOST:5173"}) {
    SCOPED_TRACE(origin);
    auto preflight = http_request(b.port(), "OPTIONS", "/settings",
                                  {{"Origin", origin}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(preflight.status, 400);
    EXPECT_EQ(preflight.body, "Disallowed CORS origin");
    EXPECT_FALSE(preflight.header("Access-Control-Allow-Origin"));
    auto simple = http_request(b.port(), "GET", "/settings",
                               {{"Origin", origin}, {"X-Norvu-Phone-Token", b.token()}});
    EXPECT_EQ(simple.status, 200);
    EXPECT_FALSE(simple.header("Access-Control-Allow-Origin"));
  }
}

TEST_F(HttpLayers, InboundTrigger) {
  auto& b = *backend_;
  auto get = b.get("/api/phone/inbound?caller=%2B331234&call_id=c1", false);
  ASSERT_EQ(get.status, 200);
  EXPECT_NE(get.header("Content-Type").value_or("").find("text/html"), std::string::npos);
  EXPECT_NE(get.body.find("<title>Norvu Phone</title>"), std::string::npos);
  EXPECT_NE(get.body.find("Recording started"), std::string::npos);
  EXPECT_NE(get.body.find("You can close this tab."), std::string::npos);
  auto post = b.request("POST", "/api/phone/inbound", "", false);
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, R"({"ok":true})");
  EXPECT_TRUE(b.proc().wait_for_err("[phone-inbound/GET] caller=+331234 call_id=c1 agent_id=None",
                                    std::chrono::seconds(5)))
      << b.err();
  EXPECT_TRUE(b.proc().wait_for_err("[phone-inbound/POST] caller=None", std::chrono::seconds(5)));
}

TEST_F(HttpLayers, ValuesFromOutsideForgeNoLogLine) {
  auto& b = *backend_;
  const std::string forged = "2027-01-01 00:00:00.000 | CRITICAL | zeph.forged:x:1 - FORGED";
  auto encoded = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == ' ' ? std::string("%20") : c == '|' ? std::string("%7C") : std::string(1, c);
    return out;
  };
  ASSERT_EQ(b.get("/api/phone/inbound?caller=%0A" + encoded(forged) + "&call_id=%0D%0A" + encoded(forged) +
                      "&agent_id=a%00b%C2%85c%E2%80%A8d",
                  false)
                .status,
            200);
  ASSERT_EQ(b.get("/api/norvu/callback?format=json&error=denied%0D%0A" + encoded(forged), false).status, 200);
  ASSERT_TRUE(b.proc().wait_for_err("Norvu OAuth provider returned error", std::chrono::seconds(5))) << b.err();
  ASSERT_TRUE(b.proc().wait_for_err("[phone-inbound/GET]", std::chrono::seconds(5))) << b.err();
  const std::string err = b.err();
  EXPECT_EQ(err.find("\n" + forged), std::string::npos) << err;
  EXPECT_EQ(err.find('\0'), std::string::npos);
  EXPECT_NE(err.find("[phone-inbound/GET] caller=\\n" + forged + " call_id=\\r\\n" + forged +
                     " agent_id=a\\x00b\\u0085c\\u2028d\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Norvu OAuth provider returned error: denied\\r\\n" + forged + "\n"), std::string::npos)
      << err;
}

TEST_F(HttpLayers, AccessLogHidesSecrets) {
  auto& b = *backend_;
  b.get("/api/norvu/callback?code=SECRETCODE&state=s", false);
  ASSERT_EQ(b.get("/settings?token=" + b.token(), false).status, 200);
  ASSERT_TRUE(
      b.proc().wait_for_out("\"GET /api/norvu/callback HTTP/1.1\"", std::chrono::seconds(5)))
      << b.out();
  ASSERT_TRUE(b.proc().wait_for_out("/settings?token=", std::chrono::seconds(5)));
  // A key that decodes to "token" authenticates, and its value is not logged either; nor on
  // the WebSocket line.
  ASSERT_EQ(b.get("/settings?%74oken=" + b.token() + "&probe=encoded", false).status, 200);
  WsClient ws;
  std::string error;
  ASSERT_TRUE(ws.connect(b.port(), "/ws?tok%65n=" + b.token() + "&probe=ws", &error)) << error;
  ASSERT_TRUE(b.proc().wait_for_out("probe=encoded", std::chrono::seconds(5))) << b.out();
  ASSERT_TRUE(b.proc().wait_for_out("probe=ws\" [accepted]", std::chrono::seconds(5))) << b.out();
  EXPECT_EQ(b.out().find("SECRETCODE"), std::string::npos);
  EXPECT_EQ(b.out().find(b.token()), std::string::npos) << b.out();
}

TEST_F(HttpLayers, BadRequestsGet4xxAndDisturbNobody) {
  auto& b = *backend_;
  // A keep-alive client stays usable while others misbehave.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // start of the answer, or empty: the connection may simply close
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(b.port()) + "\r\n";
  std::string big_header =
      "GET /settings HTTP/1.1\r\n" + host + "X-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  std::string big_body =
      "PATCH /settings HTTP/1.1\r\n" + host + "X-Norvu-Phone-Token: " + b.token() +
      "\r\nContent-Length: " + std::to_string(8 << 20) + "\r\n\r\n" + std::string(1 << 16, '{');
  std::vector<Case> cases = {
      {"garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400"},
      {"bad target", "GET http//:x HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400"},
      {"header too large", big_header, "HTTP/1.1 431"},
      {"body too large", big_body, "HTTP/1.1 413"},
      {"bad chunked body",
       "POST /api/phone/inbound HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400"},
      {"truncated body", "PATCH /settings HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n{", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = raw_exchange(b.port(), c.bytes);
    if (!c.want.empty()) {
      EXPECT_EQ(answer.substr(0, c.want.size()), c.want) << answer.substr(0, 200);
    }
    EXPECT_EQ(b.get("/settings").status, 200);
  }
  EXPECT_TRUE(b.proc().running());
}

TEST_F(HttpLayers, AnswersOnlyRequestsThatNameIt) {
  auto& b = *backend_;
  const std::string port = std::to_string(b.port());
  struct Case {
    std::string host;
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, 200},    {"localhost:" + port, 200}, {"LOCALHOST:" + port, 200},
      {"[::1]:" + port, 200},        {"evil.example:" + port, 421}, {"127.0.0.1", 421},
      {"127.0.0.1:1", 421},          {"localhost.evil.example:" + port, 421},
      {"[::2]:" + port, 421},        {"localhost:" + port + ":1", 400}, {"", 400},
  };
  for (auto& c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    auto answer = raw_exchange(b.port(), "GET /settings HTTP/1.1\r\nHost: " + c.host +
                                             "\r\nX-Norvu-Phone-Token: " + b.token() +
                                             "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << answer.substr(0, 200);
    if (c.status == 421) {
      EXPECT_NE(answer.find(R"({"detail":"Misdirected Request"})"), std::string::npos);
    }
    // The WebSocket routes answer the same names only.
    auto upgrade = raw_exchange(b.port(), "GET /ws?token=" + b.token() + " HTTP/1.1\r\nHost: " + c.host +
                                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                              "Sec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(upgrade.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status == 200 ? 101 : c.status))
        << upgrade.substr(0, 200);
  }
  // A name that passed before is checked again on every request: on the same connection, and
  // when it comes twice in one request.
  const std::string good = "GET /settings HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                           "\r\nX-Norvu-Phone-Token: " + b.token() + "\r\n";
  auto pipelined = raw_exchange(b.port(), good + "\r\n" + good.substr(0, good.find("Host")) +
                                              "Host: evil.example:" + port + "\r\n\r\n");
  EXPECT_EQ(pipelined.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(pipelined.find("HTTP/1.1 421"), std::string::npos) << pipelined;
  auto twice = raw_exchange(b.port(), good + "Host: 127.0.0.1:" + port + "\r\n\r\n");
  EXPECT_EQ(twice.substr(0, 12), "HTTP/1.1 400") << twice.substr(0, 200);
  EXPECT_TRUE(b.proc().wait_for_out("\"GET /settings HTTP/1.1\" 421", std::chrono::seconds(5))) << b.out();
  // A refused callback keeps its query out of the log too.
  auto refused = raw_exchange(b.port(), "GET /api/norvu/callback?code=HOSTSECRET HTTP/1.1\r\nHost: evil.example:" +
                                            port + "\r\n\r\n");
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 421");
  EXPECT_TRUE(b.proc().wait_for_out("\"GET /api/norvu/callback HTTP/1.1\" 421", std::chrono::seconds(5)))
      << b.out();
  EXPECT_EQ(b.out().find("HOSTSECRET"), std::string::npos);
}

TEST_F(HttpLayers, HeadAnswersLikeGetWithoutBody) {
  auto res = http_request(backend_->port(), "HEAD", "/settings",
                          {{"X-Norvu-Phone-Token", backend_->token()}});
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.empty());
  EXPECT_NE(res.header("Content-Length").value_or("0"), "0");
}

TEST(HttpLayersNoToken, EverythingIsOpenWithoutABackendToken) {
  BackendProcess::Options o;
  o.token = "";
  BackendProcess b(o);
  EXPECT_EQ(b.get("/settings", false).status, 200) << b.err();
  EXPECT_EQ(b.request("PATCH", "/settings", R"({"theme":"light"})", false).status, 200);
  WsClient ws;
  std::string error;
  ASSERT_TRUE(ws.connect(b.port(), "/ws", &error)) << error;
  ASSERT_TRUE(ws.send_text(R"({"type":"ping"})"));
  auto m = ws.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"type":"pong"})");
}

}  // namespace
}  // namespace norvu::test
