// The hosted-database proxy through the real backend process, against a fake of the hosted
// project (tests/fakes/sb_proxy_upstream.py: echo, encoded and redirecting answers, the
// realtime socket with the Phoenix channel protocol).
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <iostream>
#include <optional>

#include "integration/backend/frame/backend_process.h"
#include "support/fake_service.h"
#include "support/test_ca.h"
#include "support/test_env.h"

namespace {

using namespace norvu::test;
using namespace std::chrono_literals;
namespace json = boost::json;

json::value parse(const std::string& text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec) ADD_FAILURE() << "not JSON: " << text.substr(0, 300);
  return v;
}

// The values of a header in an echo's [name, value] list, name compared exactly.
std::vector<std::string> echoed(const json::value& echo, const std::string& name) {
  std::vector<std::string> out;
  for (auto& h : echo.at("headers").as_array())
    if (h.as_array()[0].as_string() == name) out.emplace_back(h.as_array()[1].as_string());
  return out;
}

bool echoed_any_case(const json::value& echo, const std::string& lower_name) {
  for (auto& h : echo.at("headers").as_array()) {
    std::string n(h.as_array()[0].as_string());
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == lower_name) return true;
  }
  return false;
}

int count_headers(const HttpResponse& res, const std::string& lower_name) {
  int n = 0;
  for (auto& [k, v] : res.headers) {
    std::string key = k;
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    n += key == lower_name;
  }
  return n;
}

// Sends raw bytes and reads what comes back until the peer closes (bounded).
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::asio::write(s, boost::asio::buffer(bytes));
  std::string out;
  char buf[4096];
  boost::system::error_code ec;
  while (true) {
    std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

// One client connection to the service for several requests in turn (SO_RCVTIMEO bounds
// every read).
class ClientConnection {
 public:
  explicit ClientConnection(std::uint16_t port, int receive_buffer = 0) : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    if (receive_buffer)
      socket_.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    timeval tv{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
  }
  // One answer whose length its header gives: "status", or 0 when none came; the body's
  // size and its first bytes.
  struct Answer {
    int status = 0;
    std::size_t body_size = 0;
    std::string head, body_start;
  };
  Answer read_answer() {
    Answer a;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return a;
    a.head = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    a.status = std::atoi(a.head.c_str() + 9);
    std::size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "})
      if (auto at = a.head.find(name); at != std::string::npos) length = std::stoul(a.head.substr(at + 16));
    while (a.body_size < length) {
      if (buffer_.empty() && !fill()) break;
      const std::size_t n = std::min(buffer_.size(), length - a.body_size);
      if (a.body_start.size() < 300) a.body_start += buffer_.substr(0, std::min<std::size_t>(n, 300));
      buffer_.erase(0, n);
      a.body_size += n;
    }
    return a;
  }

 private:
  bool fill() {
    char buf[65536];
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
    if (ec) return false;
    buffer_.append(buf, n);
    return true;
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string buffer_;
};

constexpr long kMiB = 1024;  // in the kB of /proc/PID/status

class SupabaseProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { trust_test_ca(); }

  void SetUp() override {
    upstream_ = std::make_unique<FakeService>("sb_proxy_upstream");
    ASSERT_TRUE(upstream_->ok()) << upstream_->logs();
    backend_ = start_backend(upstream_->base_url() + "/");
    ASSERT_TRUE(backend_->proc().running()) << backend_->err();
  }

  std::unique_ptr<BackendProcess> start_backend(const std::string& supabase_url) {
    BackendProcess::Options o;
    o.env = {{"NORVU_SUPABASE_URL", supabase_url},
             {"SSL_CERT_FILE", test_ca().ca_file},
             {"NORVU_PHONE_LOG_LEVEL", "DEBUG"}};
    return std::make_unique<BackendProcess>(o);
  }

  HttpResponse proxied(const std::string& method, const std::string& target,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       const std::string& body = {}) {
    headers.emplace_back("X-Norvu-Phone-Token", backend_->token());
    return http_request(backend_->port(), method, "/api/norvu/sb" + target, headers, body, 60s);
  }

  json::array recorded() { return parse(upstream_->requests_json()).as_array(); }
  json::array realtime_log() {
    return parse(http_get(upstream_->port(), "/__realtime").body).as_array();
  }

  std::unique_ptr<FakeService> upstream_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(SupabaseProxy, PassesPathQueryHeadersAndBodyOnByTheRules) {
  const std::string body("{\"a\":1}\n\x01\xff raw", 15);
  auto res = proxied(
      "POST",
      "/echo/rest/v1/calls%2Fx?select=*&a=eq.1&b=in.(x%2Cy)&c=%20d+e&token=" + backend_->token() +
          "&token=eq.mine&",
      {{"X-Dup", "one"},
       {"X-Dup", "two"},
       {"Apikey", "anon-key"},
       {"Authorization", "Bearer page-jwt"},
       {"Content-Type", "application/json"},
       {"Accept-Encoding", "br"},
       {"Prefer", "return=representation"}},
      body);
  ASSERT_EQ(res.status, 200) << res.body;
  auto echo = parse(res.body);
  EXPECT_EQ(echo.at("method").as_string(), "POST");
  EXPECT_EQ(echo.at("path").as_string(), "/echo/rest/v1/calls%2Fx");
  // The query as sent, less the pair that carried the backend token.
  EXPECT_EQ(echo.at("query").as_string(), "select=*&a=eq.1&b=in.(x%2Cy)&c=%20d+e&token=eq.mine&");
  EXPECT_EQ(echo.at("body_size").as_int64(), static_cast<std::int64_t>(body.size()));
  EXPECT_FALSE(echoed_any_case(echo, "x-norvu-phone-token")) << res.body;
  EXPECT_EQ(echoed(echo, "x-dup"), std::vector<std::string>{"two"});
  EXPECT_EQ(echoed(echo, "apikey"), std::vector<std::string>{"anon-key"});
  EXPECT_EQ(echoed(echo, "authorization"), std::vector<std::string>{"Bearer page-jwt"});
  EXPECT_EQ(echoed(echo, "prefer"), std::vector<std::string>{"return=representation"});
  EXPECT_EQ(echoed(echo, "content-type"), std::vector<std::string>{"application/json"});
  // Host, length and encodings are the outgoing client's own.
  EXPECT_EQ(echoed(echo, "Host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(upstream_->port())});
  EXPECT_EQ(echoed(echo, "Content-Length"), std::vector<std::string>{std::to_string(body.size())});
  EXPECT_EQ(echoed(echo, "Accept-Encoding"), std::vector<std::string>{"gzip, deflate"});
}

// Every byte of the query but the pairs that carry the backend token reaches the project,
// empty pairs included; the prefix alone reaches the project's root.
TEST_F(SupabaseProxy, TheQueryGoesAsSentAndTheBarePrefixIsProxied) {
  const std::string t = backend_->token();
  struct Case {
    std::string query;
    std::optional<std::string> upstream;  // nothing: no query at all
  };
  for (const Case& c : {Case{"a=1&&b=2&", "a=1&&b=2&"},
                        Case{"&", "&"},
                        Case{"a=1&&token=" + t + "&", "a=1&&"},
                        Case{"token=" + t + "&token=" + t + "x&tok%65n=" + t, "token=" + t + "x"},
                        Case{"token=" + t, std::nullopt}}) {
    SCOPED_TRACE(c.query);
    auto res = proxied("GET", "/echo/x?" + c.query);
    ASSERT_EQ(res.status, 200) << res.body;
    auto echo = parse(res.body);
    if (c.upstream)
      EXPECT_EQ(echo.at("query"), json::value(*c.upstream)) << res.body;
    else
      EXPECT_TRUE(echo.at("query").is_null()) << res.body;
  }

  auto rooted = start_backend(upstream_->base_url() + "/echo");
  ASSERT_TRUE(rooted->proc().running()) << rooted->err();
  for (const std::string target : {"/api/norvu/sb/", "/api/norvu/sb/?a=1&"}) {
    SCOPED_TRACE(target);
    auto res = http_request(rooted->port(), "GET", target, {{"X-Norvu-Phone-Token", rooted->token()}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(parse(res.body).at("path"), "/echo/");
  }
  EXPECT_EQ(http_request(rooted->port(), "GET", "/api/norvu/sb/").status, 401);
}

TEST_F(SupabaseProxy, EveryMethodReachesTheSamePathAndOptionsNeedsNoToken) {
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "HEAD"}) {
    SCOPED_TRACE(method);
    http_request(upstream_->port(), "DELETE", "/__requests");
    auto res = proxied(method, "/echo/storage/v1/object/a/b.txt?x=1", {}, "");
    EXPECT_EQ(res.status, 200) << res.body;
    auto seen = recorded();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("method").as_string(), method);
    EXPECT_EQ(seen[0].at("path").as_string(), "/echo/storage/v1/object/a/b.txt");
    EXPECT_EQ(seen[0].at("query").as_string(), "x=1");
  }

  http_request(upstream_->port(), "DELETE", "/__requests");
  auto refused = http_request(backend_->port(), "GET", "/api/norvu/sb/echo/x");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"detail":"Invalid or missing backend token"})");
  auto options = http_request(backend_->port(), "OPTIONS", "/api/norvu/sb/echo/x");
  EXPECT_EQ(options.status, 200) << options.body;
  auto seen = recorded();
  ASSERT_EQ(seen.size(), 1u) << "only OPTIONS reached the project";
  EXPECT_EQ(seen[0].at("method").as_string(), "OPTIONS");
}

TEST_F(SupabaseProxy, AnswersComeBackDecodedUnfollowedAndUnchanged) {
  auto gz = proxied("GET", "/gzip");
  ASSERT_EQ(gz.status, 200);
  EXPECT_FALSE(gz.header("content-encoding").has_value());
  EXPECT_EQ(gz.header("content-length"), std::to_string(gz.body.size()));
  EXPECT_EQ(parse(gz.body).at("rows").as_array().size(), 500u);
  EXPECT_EQ(gz.header("content-type"), "application/json");

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  for (const Case& c : {Case{"/status/401", 401, R"({"message": "status 401", "code": 401})"},
                        Case{"/status/404", 404, R"({"message": "status 404", "code": 404})"},
                        Case{"/status/503", 503, R"({"message": "status 503", "code": 503})"},
                        Case{"/no-content", 204, ""}}) {
    SCOPED_TRACE(c.target);
    auto res = proxied("GET", c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }

  http_request(upstream_->port(), "DELETE", "/__requests");
  auto moved = proxied("GET", "/redirect");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("location"), "/echo/target");
  EXPECT_EQ(moved.body, "moved");
  EXPECT_EQ(recorded().size(), 1u) << "the redirect was not followed";

  auto dup = proxied("GET", "/dup-headers");
  ASSERT_EQ(dup.status, 200);
  EXPECT_EQ(dup.header("x-multi"), "a, b");
  EXPECT_EQ(count_headers(dup, "x-multi"), 1);
  EXPECT_EQ(count_headers(dup, "set-cookie"), 2) << "cookies are never joined";
  EXPECT_EQ(count_headers(dup, "content-type"), 1);
  EXPECT_EQ(dup.body, "dup");
}

TEST_F(SupabaseProxy, FieldsOfOneConnectionStayOnTheirSide) {
  auto res = proxied("GET", "/echo/rest/v1/t",
                     {{"Connection", "keep-alive, X-Hop"},
                      {"Keep-Alive", "timeout=5"},
                      {"Upgrade", "h2c"},
                      {"TE", "trailers"},
                      {"Proxy-Authorization", "Basic cHJveHk6c2VjcmV0"},
                      {"Proxy-Connection", "keep-alive"},
                      {"X-Hop", "named by Connection"},
                      {"X-Kept", "kept"}});
  ASSERT_EQ(res.status, 200) << res.body;
  auto echo = parse(res.body);
  for (const char* name : {"upgrade", "te", "keep-alive", "proxy-authorization", "proxy-connection", "x-hop"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(echoed_any_case(echo, name)) << res.body;
  }
  EXPECT_EQ(echoed(echo, "x-kept"), std::vector<std::string>{"kept"});

  auto back = proxied("GET", "/cors");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_FALSE(back.header("keep-alive").has_value());
  EXPECT_FALSE(back.header("x-hop").has_value());
  EXPECT_EQ(back.header("content-range"), "0-0/1");
}

TEST_F(SupabaseProxy, OnlyTheServicesCorsLayerWritesCorsFields) {
  auto cors_fields = [](const HttpResponse& res) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [k, v] : res.headers) {
      std::string key = k;
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key.rfind("access-control-", 0) == 0) out.emplace_back(key, v);
    }
    return out;
  };
  using Fields = std::vector<std::pair<std::string, std::string>>;
  auto foreign = proxied("GET", "/cors", {{"Origin", "https://evil.example"}});
  ASSERT_EQ(foreign.status, 200) << foreign.body;
  EXPECT_EQ(cors_fields(foreign), Fields{});
  auto none = proxied("GET", "/cors");
  EXPECT_EQ(cors_fields(none), Fields{});
  auto allowed = proxied("GET", "/cors", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(cors_fields(allowed), (Fields{{"access-control-allow-origin", "http://localhost:5173"},
                                          {"access-control-allow-credentials", "true"}}));
  EXPECT_EQ(allowed.body, "cors");
}

TEST_F(SupabaseProxy, TakesBodiesUpToFiftyMebibytesAndRefusesLarger) {
  const std::size_t limit = 50u * 1024 * 1024;
  auto res = proxied("POST", "/echo/storage/v1/object/big", {{"Content-Type", "application/octet-stream"}},
                     std::string(limit, 'x'));
  ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
  EXPECT_EQ(parse(res.body).at("body_size").as_int64(), static_cast<std::int64_t>(limit));

  http_request(upstream_->port(), "DELETE", "/__requests");
  auto answer = raw_exchange(backend_->port(),
                             "POST /api/norvu/sb/echo/big HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(backend_->port()) + "\r\nX-Norvu-Phone-Token: " +
                                 backend_->token() + "\r\nContent-Length: " +
                                 std::to_string(limit + 1) + "\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << answer;
  EXPECT_NE(answer.find(R"({"detail":"Request body too large"})"), std::string::npos) << answer;
  EXPECT_TRUE(recorded().empty());

  // Other routes keep their own limit.
  auto settings = raw_exchange(backend_->port(),
                               "PATCH /settings HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(backend_->port()) + "\r\nX-Norvu-Phone-Token: " +
                                   backend_->token() + "\r\nContent-Length: 2000000\r\n\r\n");
  EXPECT_EQ(settings.substr(0, 12), "HTTP/1.1 413") << settings;
}

TEST_F(SupabaseProxy, AnInterimStatusAsTheAnswerIsABadGatewayAndTheConnectionGoesOn) {
  const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend_->port()) +
                           "\r\nX-Norvu-Phone-Token: " + backend_->token() + "\r\n\r\n";
  ClientConnection page(backend_->port());
  page.send("GET /api/norvu/sb/switch" + head);
  auto first = page.read_answer();
  EXPECT_EQ(first.status, 502) << first.head;
  EXPECT_EQ(first.body_start, R"({"detail":"Upstream answered with an interim status as its answer"})");
  page.send("GET /api/norvu/sb/echo/after" + head);
  auto second = page.read_answer();
  EXPECT_EQ(second.status, 200) << second.head << second.body_start;
  EXPECT_NE(second.body_start.find("/echo/after"), std::string::npos) << second.body_start;
}

TEST_F(SupabaseProxy, DecodedAnswersAreBoundEachAndAllTogether) {
  const int pid = backend_->proc().pid();
  const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend_->port()) +
                           "\r\nX-Norvu-Phone-Token: " + backend_->token() + "\r\n\r\n";
  {
    SCOPED_TRACE("a stored document of 50 MiB comes back whole");
    reset_peak_memory(pid);
    const long before = status_kb(pid, "VmRSS:");
    ClientConnection page(backend_->port());
    page.send("GET /api/norvu/sb/bytes?size=52428800" + head);
    auto a = page.read_answer();
    EXPECT_EQ(a.status, 200) << a.head;
    EXPECT_EQ(a.body_size, 52428800u);
    std::cout << "a 50 MiB download through the proxy: service " << before / kMiB << " MiB before, VmHWM "
              << status_kb(pid, "VmHWM:") / kMiB << " MiB\n";
  }
  {
    SCOPED_TRACE("an answer that decodes to more than 64 MiB");
    reset_peak_memory(pid);
    const long before = status_kb(pid, "VmRSS:");
    ClientConnection page(backend_->port());
    page.send("GET /api/norvu/sb/bomb?size=" + std::to_string(256 << 20) + head);
    auto a = page.read_answer();
    std::cout << "an answer of 256 MiB decoded: service " << before / kMiB << " MiB before, VmHWM "
              << status_kb(pid, "VmHWM:") / kMiB << " MiB\n";
    EXPECT_EQ(a.status, 502) << a.head;
    EXPECT_EQ(a.body_start, R"x({"detail":"Upstream answer too large (more than 64 MiB decoded)"})x");
  }
  {
    SCOPED_TRACE("answers of 60 MiB that the page does not read yet");
    // Two fit in what all answers may hold at once (128 MiB) until they are written; the others
    // find no room.
    reset_peak_memory(pid);
    const long before = status_kb(pid, "VmRSS:");
    std::vector<std::unique_ptr<ClientConnection>> pages;
    for (int i = 0; i < 4; ++i) {
      pages.push_back(std::make_unique<ClientConnection>(backend_->port(), 64 * 1024));
      pages.back()->send("GET /api/norvu/sb/bomb?size=62914560&n=" + std::to_string(i) + head);
    }
    ASSERT_TRUE(wait_until([&] {
      const auto out = backend_->out();
      std::size_t n = 0;
      for (auto at = out.find("/api/norvu/sb/bomb"); at != std::string::npos; at = out.find("/api/norvu/sb/bomb", at + 1)) ++n;
      return n >= 4;
    }, 60s)) << backend_->out();
    const long hwm = status_kb(pid, "VmHWM:");
    int whole = 0, refused = 0;
    for (auto& page : pages) {
      auto a = page->read_answer();
      if (a.status == 200 && a.body_size == 62914560u) ++whole;
      if (a.status == 503) {
        ++refused;
        EXPECT_EQ(a.body_start, R"({"detail":"Too many large upstream answers at once, try again later"})");
      }
    }
    std::cout << "four 60 MiB answers held at once (" << whole << " whole, " << refused
              << " refused): service " << before / kMiB << " MiB before, VmHWM " << hwm / kMiB << " MiB\n";
    EXPECT_GE(whole, 1);
    EXPECT_GE(refused, 1);
    EXPECT_EQ(whole + refused, 4);
    EXPECT_LT(hwm, before + 256 * kMiB * kMemoryGrowthFactor);  // two answers of 60 MiB, each built up in a string that doubles
  }
  EXPECT_EQ(proxied("GET", "/echo/still").status, 200);
}

TEST_F(SupabaseProxy, AnUnreachableProjectIsAFailureOfTheRequest) {
  const auto closed_port = free_port();
  auto backend = start_backend("http://127.0.0.1:" + std::to_string(closed_port));
  auto res = http_request(backend->port(), "GET", "/api/norvu/sb/rest/v1/calls",
                          {{"X-Norvu-Phone-Token", backend->token()}});
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(wait_until([&] { return backend->err().find("supabase proxy: upstream request failed: connect:") != std::string::npos; }, 5s))
      << backend->err();
}

// 100 sequential requests through the proxy to a TLS project: the outgoing client keeps its
// connection, so they cost one TCP connection and one TLS handshake.
TEST(SupabaseProxyTls, HundredRequestsShareOneUpstreamConnection) {
  trust_test_ca();
  ASSERT_FALSE(test_ca().ca_file.empty());
  auto tls = test_ca().tls();
  FakeService upstream("sb_proxy_upstream", {}, &tls);
  ASSERT_TRUE(upstream.ok()) << upstream.logs();
  BackendProcess::Options o;
  o.env = {{"NORVU_SUPABASE_URL", upstream.base_url()}, {"SSL_CERT_FILE", test_ca().ca_file}};
  BackendProcess backend(o);
  for (int i = 0; i < 100; ++i) {
    auto res = http_request(backend.port(), "GET", "/api/norvu/sb/echo/rest/v1/calls?n=" + std::to_string(i),
                            {{"X-Norvu-Phone-Token", backend.token()}});
    ASSERT_EQ(res.status, 200) << i << ": " << res.body;
  }
  auto stats = http_request(backend.port(), "GET", "/api/norvu/sb/__conns",
                            {{"X-Norvu-Phone-Token", backend.token()}});
  ASSERT_EQ(stats.status, 200) << stats.body;
  auto s = parse(stats.body);
  std::cout << "100 proxied requests over TLS: " << s.at("connections").as_int64()
            << " TCP connection(s), " << s.at("tls").as_int64() << " TLS handshake(s), "
            << s.at("tls_resumed").as_int64() << " of them resumed\n";
  EXPECT_LE(s.at("connections").as_int64(), 2);
  EXPECT_EQ(s.at("tls").as_int64(), s.at("connections").as_int64());
}

// ---- realtime --------------------------------------------------------------------------

std::string phx_v1(const std::string& topic, const std::string& event, json::value payload,
                   const std::string& ref) {
  return json::serialize(json::object{{"topic", topic}, {"event", event}, {"payload", payload}, {"ref", ref}});
}
std::string phx_v2(const std::string& join_ref, const std::string& ref, const std::string& topic,
                   const std::string& event, json::value payload) {
  return json::serialize(json::array{json::value(join_ref), json::value(ref), json::value(topic),
                                     json::value(event), payload});
}

TEST_F(SupabaseProxy, RealtimeQueryLosesEveryTokenPairAndKeepsTheRestInOrder) {
  const std::string t = backend_->token();
  struct Case {
    std::string query;
    std::string upstream;
  };
  for (const Case& c : {Case{"apikey=anon&token=" + t + "&vsn=1.0.0", "apikey=anon&vsn=1.0.0"},
                        Case{"a=1&token=zz&b=%20x&tok%65n=" + t + "&c", "a=1&b=%20x&c"},
                        Case{"token=" + t, ""}}) {
    SCOPED_TRACE(c.query);
    http_request(upstream_->port(), "DELETE", "/__realtime");
    WsClient ws;
    std::string error;
    ASSERT_TRUE(ws.connect(backend_->port(), "/api/norvu/sb/realtime/v1/websocket?" + c.query, &error)) << error;
    ASSERT_TRUE(wait_until([&] { return realtime_log().size() == 1; }, 5s));
    EXPECT_EQ(realtime_log()[0].at("query").as_string(), c.upstream);
    ws.close();
  }

  http_request(upstream_->port(), "DELETE", "/__realtime");
  WsClient refused;
  ASSERT_TRUE(refused.connect(backend_->port(), "/api/norvu/sb/realtime/v1/websocket?token=wrong&vsn=1.0.0"));
  EXPECT_FALSE(refused.read(3s).has_value());
  EXPECT_EQ(refused.close_code(), 1008);
  EXPECT_TRUE(realtime_log().empty()) << "a refused page opens nothing upstream";
}

TEST_F(SupabaseProxy, RealtimeChannelsWorkThroughTheRelayInBothProtocolVersions) {
  const std::string path = "/api/norvu/sb/realtime/v1/websocket?apikey=anon&token=" + backend_->token();
  {
    SCOPED_TRACE("vsn 1.0.0");
    WsClient a, b;
    ASSERT_TRUE(a.connect(backend_->port(), path + "&vsn=1.0.0"));
    ASSERT_TRUE(b.connect(backend_->port(), path + "&vsn=1.0.0"));
    for (WsClient* c : {&a, &b}) {
      ASSERT_TRUE(c->send_text(phx_v1("realtime:room", "phx_join",
                                      json::object{{"config", json::object{{"broadcast", json::object{{"self", false}}}}}}, "1")));
      auto reply = c->read();
      ASSERT_TRUE(reply && reply->is_text);
      auto r = parse(reply->data);
      EXPECT_EQ(r.at("event").as_string(), "phx_reply");
      EXPECT_EQ(r.at("ref").as_string(), "1");
      EXPECT_EQ(r.at("payload").at("status").as_string(), "ok");
    }
    ASSERT_TRUE(a.send_text(phx_v1("phoenix", "heartbeat", json::object{}, "2")));
    auto beat = a.read();
    ASSERT_TRUE(beat);
    EXPECT_EQ(parse(beat->data).at("topic").as_string(), "phoenix");
    EXPECT_EQ(parse(beat->data).at("ref").as_string(), "2");

    ASSERT_TRUE(a.send_text(phx_v1("realtime:room", "broadcast",
                                   json::object{{"type", "broadcast"}, {"event", "hello"}, {"payload", json::object{{"n", 7}}}},
                                   "3")));
    auto got = b.read();
    ASSERT_TRUE(got);
    auto g = parse(got->data);
    EXPECT_EQ(g.at("event").as_string(), "broadcast");
    EXPECT_EQ(g.at("payload").at("payload").at("n").as_int64(), 7);
    auto ack = a.read();  // the sender gets the reply to its ref, not its own broadcast
    ASSERT_TRUE(ack);
    EXPECT_EQ(parse(ack->data).at("event").as_string(), "phx_reply");

    // Binary frames stay binary, in order.
    ASSERT_TRUE(a.send_binary(std::string("\x00\x01\x02", 3)));
    ASSERT_TRUE(a.send_binary(std::string(300000, '\x7f')));
    auto bin1 = a.read();
    auto bin2 = a.read();
    ASSERT_TRUE(bin1 && bin2);
    EXPECT_FALSE(bin1->is_text);
    EXPECT_EQ(bin1->data, std::string("\x00\x01\x02", 3));
    EXPECT_EQ(bin2->data.size(), 300000u);
  }
  {
    SCOPED_TRACE("vsn 2.0.0");
    WsClient a;
    ASSERT_TRUE(a.connect(backend_->port(), path + "&vsn=2.0.0"));
    ASSERT_TRUE(a.send_text(phx_v2("5", "5", "realtime:solo", "phx_join",
                                   json::object{{"config", json::object{{"broadcast", json::object{{"self", true}}}}}})));
    auto reply = a.read();
    ASSERT_TRUE(reply);
    auto r = parse(reply->data).as_array();
    EXPECT_EQ(r[0].as_string(), "5");
    EXPECT_EQ(r[3].as_string(), "phx_reply");
    ASSERT_TRUE(a.send_text(phx_v2("5", "6", "realtime:solo", "broadcast",
                                   json::object{{"type", "broadcast"}, {"event", "me"}, {"payload", json::object{}}})));
    auto own = a.read();
    ASSERT_TRUE(own);
    EXPECT_EQ(parse(own->data).as_array()[3].as_string(), "broadcast") << "self broadcast";
    ASSERT_TRUE(a.send_text(phx_v2("5", "7", "realtime:solo", "phx_leave", json::object{})));
    std::vector<std::string> events;
    for (int i = 0; i < 3; ++i)
      if (auto m = a.read()) events.emplace_back(parse(m->data).as_array()[3].as_string());
    EXPECT_NE(std::find(events.begin(), events.end(), "phx_close"), events.end());
  }
}

TEST_F(SupabaseProxy, RealtimeEitherSideClosingClosesTheOther) {
  const std::string path = "/api/norvu/sb/realtime/v1/websocket?vsn=1.0.0&token=" + backend_->token();
  {
    SCOPED_TRACE("the page closes");
    WsClient page;
    ASSERT_TRUE(page.connect(backend_->port(), path));
    ASSERT_TRUE(wait_until([&] { auto l = realtime_log(); return l.size() == 1 && l[0].at("open").as_bool(); }, 5s));
    page.close(1000);
    EXPECT_TRUE(wait_until([&] { return !realtime_log()[0].at("open").as_bool(); }, 10s))
        << json::serialize(realtime_log());
  }
  http_request(upstream_->port(), "DELETE", "/__realtime");
  {
    SCOPED_TRACE("the project closes");
    WsClient page;
    ASSERT_TRUE(page.connect(backend_->port(), path));
    ASSERT_TRUE(wait_until([&] { return realtime_log().size() == 1; }, 5s));
    EXPECT_EQ(parse(http_request(upstream_->port(), "POST", "/__realtime/close?code=1001").body).at("closed").as_int64(), 1);
    EXPECT_FALSE(page.read(10s).has_value());
    EXPECT_TRUE(page.closed());
    EXPECT_EQ(page.close_code(), 1000);
  }
  {
    SCOPED_TRACE("the page vanishes without a close frame");
    http_request(upstream_->port(), "DELETE", "/__realtime");
    WsClient page;
    ASSERT_TRUE(page.connect(backend_->port(), path));
    ASSERT_TRUE(wait_until([&] { auto l = realtime_log(); return l.size() == 1 && l[0].at("open").as_bool(); }, 5s));
    page.drop();
    EXPECT_TRUE(wait_until([&] { return !realtime_log()[0].at("open").as_bool(); }, 10s));
  }
  EXPECT_TRUE(backend_->proc().running());
}

TEST_F(SupabaseProxy, RealtimeUpstreamMessagesAreBoundAndAPageThatGoesEndsTheUpstreamAtOnce) {
  const std::string path = "/api/norvu/sb/realtime/v1/websocket?vsn=1.0.0&token=" + backend_->token();
  const int pid = backend_->proc().pid();
  {
    SCOPED_TRACE("an upstream message of 60 MiB");
    reset_peak_memory(pid);
    const long before = status_kb(pid, "VmRSS:");
    WsClient page;
    ASSERT_TRUE(page.connect(backend_->port(), path + "&frame=62914560"));
    EXPECT_FALSE(page.read(20s).has_value()) << "the message reached the page";
    EXPECT_TRUE(page.closed());
    EXPECT_TRUE(wait_until([&] { auto l = realtime_log(); return l.size() == 1 && !l[0].at("open").as_bool(); }, 10s));
    const long hwm = status_kb(pid, "VmHWM:");
    std::cout << "an upstream message of 60 MiB: service " << before / kMiB << " MiB before, VmHWM " << hwm / kMiB
              << " MiB\n";
    EXPECT_LT(hwm, before + 40 * kMiB * kMemoryGrowthFactor);
  }
  http_request(upstream_->port(), "DELETE", "/__realtime");
  {
    SCOPED_TRACE("the page goes while a message comes in");
    WsClient page;
    // 40 MiB, a MiB a second: the service ends the connection before the next MiB comes (a
    // close handshake would wait for the message, or for its time-out of 2 s).
    ASSERT_TRUE(page.connect(backend_->port(), path + "&frame=41943040&pause=1"));
    ASSERT_TRUE(wait_until([&] {
      auto l = realtime_log();
      return l.size() == 1 && l[0].as_object().contains("frame_sent") && l[0].at("frame_sent").as_int64() > 0;
    }, 10s));
    page.close(1000);
    EXPECT_TRUE(wait_until([&] { return !realtime_log()[0].at("open").as_bool(); }, 30s))
        << json::serialize(realtime_log());
    EXPECT_EQ(realtime_log()[0].at("frame_sent").as_int64(), 1 << 20) << "the upstream was not closed at once";
  }
  EXPECT_TRUE(backend_->proc().running());
}

TEST_F(SupabaseProxy, RealtimeUpstreamThatCannotBeReachedClosesThePageNormally) {
  auto backend = start_backend("http://127.0.0.1:" + std::to_string(free_port()));
  WsClient page;
  ASSERT_TRUE(page.connect(backend->port(), "/api/norvu/sb/realtime/v1/websocket?vsn=1.0.0&token=" + backend->token()));
  EXPECT_FALSE(page.read(10s).has_value());
  EXPECT_TRUE(page.closed());
  EXPECT_EQ(page.close_code(), 1000);
  EXPECT_TRUE(wait_until([&] { return backend->err().find("supabase realtime proxy: upstream connect failed: connect:") != std::string::npos; }, 5s))
      << backend->err();
  EXPECT_EQ(backend->err().find(backend->token()), std::string::npos) << "no token in the log";
}

}  // namespace
