// The outgoing HTTP client against loopback fakes, over plain TCP and over TLS.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "signin_test_util.h"
#include "support/fake_service.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "zeph/client/http_client.h"

namespace {

using namespace signin_test;
using norvu::test::FakeService;
using zeph::http_client::Request;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { norvu::test::trust_test_ca(); }
  static Request get(const std::string& url) {
    Request r;
    r.url = url;
    r.timeout = std::chrono::seconds(10);
    return r;
  }
};

TEST_F(HttpClientTest, SendsJsonAndFormBodiesAndReadsTheAnswer) {
  FakeService fake("http_probe");
  ASSERT_TRUE(fake.ok()) << fake.logs();
  Request r = get(fake.base_url() + "/echo?a=1");
  r.method = "POST";
  r.headers.emplace_back("apikey", "k");
  zeph::http_client::set_json_body(r, boost::json::object{{"x", 1}});
  auto res = fetch_now(r);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 200);
  auto echo = boost::json::parse(res->body).as_object();
  EXPECT_EQ(echo.at("method").as_string(), "POST");
  EXPECT_EQ(echo.at("path").as_string(), "/echo?a=1");
  EXPECT_EQ(echo.at("body").as_string(), R"({"x":1})");
  EXPECT_EQ(echo.at("headers").at("Content-Type").as_string(), "application/json");
  EXPECT_EQ(echo.at("headers").at("apikey").as_string(), "k");

  zeph::http_client::set_form_body(r, {{"a b", "c&d"}, {"e", "~_.-/"}});
  res = fetch_now(r);
  ASSERT_TRUE(res.ok()) << res.error();
  echo = boost::json::parse(res->body).as_object();
  EXPECT_EQ(echo.at("body").as_string(), "a+b=c%26d&e=~_.-%2F");
  EXPECT_EQ(echo.at("headers").at("Content-Type").as_string(), "application/x-www-form-urlencoded");
}

TEST_F(HttpClientTest, DecodesGzipAndDeflateAndRefusesABrokenBody) {
  FakeService fake("http_probe");
  ASSERT_TRUE(fake.ok()) << fake.logs();
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "compressed answer ";
  for (const char* kind : {"gzip", "deflate", "rawdeflate"}) {
    SCOPED_TRACE(kind);
    auto res = fetch_now(get(fake.base_url() + "/compressed/" + kind));
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res->body, expected);
  }
  auto broken = fetch_now(get(fake.base_url() + "/compressed/broken"));
  EXPECT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "body could not be decoded");
}

TEST_F(HttpClientTest, FollowsRedirectsOnlyWhenAsked) {
  FakeService fake("http_probe");
  ASSERT_TRUE(fake.ok()) << fake.logs();
  auto plain = fetch_now(get(fake.base_url() + "/redirect?status=302"));
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->header("location"), "/echo");

  struct Case {
    int status;
    const char* method;
    const char* method_after;
    bool body_kept;
  } cases[] = {{302, "GET", "GET", false},  {303, "POST", "GET", false}, {302, "POST", "GET", false},
               {307, "POST", "POST", true}, {308, "POST", "POST", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    Request r = get(fake.base_url() + "/redirect?hops=3&status=" + std::to_string(c.status));
    r.method = c.method;
    if (std::string(c.method) == "POST") zeph::http_client::set_json_body(r, boost::json::object{{"k", "v"}});
    r.follow_redirects = true;
    auto res = fetch_now(r);
    ASSERT_TRUE(res.ok()) << res.error();
    ASSERT_EQ(res->status, 200);
    auto echo = boost::json::parse(res->body).as_object();
    EXPECT_EQ(echo.at("method").as_string(), c.method_after);
    EXPECT_EQ(echo.at("body").as_string().empty(), !c.body_kept);
    EXPECT_EQ(res->url, fake.base_url() + "/echo");
  }
  Request loop = get(fake.base_url() + "/redirect?hops=30");
  loop.follow_redirects = true;
  loop.max_redirects = 5;
  auto res = fetch_now(loop);
  EXPECT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "too many redirects");
}

TEST_F(HttpClientTest, StreamsTheBodyInPiecesAndReadsHeadAnswers) {
  FakeService fake("http_probe");
  ASSERT_TRUE(fake.ok()) << fake.logs();
  Request r = get(fake.base_url() + "/stream?pieces=4");
  std::vector<std::string> pieces;
  r.on_chunk = [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  };
  auto res = fetch_now(r);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_TRUE(res->body.empty());
  std::string joined;
  for (auto& p : pieces) joined += p;
  EXPECT_EQ(joined, "piece-0;piece-1;piece-2;piece-3;");
  EXPECT_GE(pieces.size(), 2u);

  r.on_chunk = [](std::string_view) { return false; };
  auto stopped = fetch_now(r);
  EXPECT_FALSE(stopped.ok());

  Request head = get(fake.base_url() + "/echo");
  head.method = "HEAD";
  auto h = fetch_now(head);
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(h->status, 200);
  EXPECT_TRUE(h->body.empty());
}

TEST_F(HttpClientTest, TransportFailuresComeBackAsErrors) {
  FakeService fake("http_probe");
  ASSERT_TRUE(fake.ok()) << fake.logs();
  Request slow = get(fake.base_url() + "/slow?seconds=5");
  slow.timeout = std::chrono::milliseconds(300);
  auto t0 = std::chrono::steady_clock::now();
  auto res = fetch_now(slow);
  EXPECT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "read: timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));

  auto refused = fetch_now(get("http://127.0.0.1:" + std::to_string(norvu::test::free_port()) + "/"));
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("connect"), std::string::npos) << refused.error();

  for (const char* bad : {"not a url", "ftp://127.0.0.1/x", "http:///nohost"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(fetch_now(get(bad)).ok());
  }
  auto status = fetch_now(get(fake.base_url() + "/status/503"));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->status, 503);
  EXPECT_TRUE(status->is_error());
}

TEST_F(HttpClientTest, VerifiesTlsPeersAgainstTheTrustStoreAndTheHostName) {
  const auto& ca = norvu::test::test_ca();
  ASSERT_FALSE(ca.ca_file.empty()) << "openssl could not make the test authority";
  auto tls = ca.tls();
  FakeService fake("http_probe", {}, &tls);
  ASSERT_TRUE(fake.ok()) << fake.logs();

  auto res = fetch_now(get(fake.base_url() + "/compressed/gzip"));
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 200);
  Request redirect = get(fake.base_url() + "/redirect?status=307&hops=2");
  redirect.follow_redirects = true;
  auto followed = fetch_now(redirect);
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(followed->status, 200);

  // The certificate names 127.0.0.1 and localhost; any other name is refused.
  auto by_name = fetch_now(get("https://localhost:" + std::to_string(fake.port()) + "/echo"));
  EXPECT_TRUE(by_name.ok()) << by_name.error();
  FakeService::Tls other{ca.other_cert_file, ca.other_key_file};
  FakeService other_fake("http_probe", {}, &other);
  ASSERT_TRUE(other_fake.ok()) << other_fake.logs();
  auto wrong_name = fetch_now(get(other_fake.base_url() + "/echo"));
  EXPECT_FALSE(wrong_name.ok());
  EXPECT_NE(wrong_name.error().find("TLS handshake"), std::string::npos) << wrong_name.error();
}

TEST(HttpClientUntrusted, RefusesAServerTheTrustStoreDoesNotVouchFor) {
  // No trust_test_ca() in this process: the system store does not know the test authority.
  const auto& ca = norvu::test::test_ca();
  ASSERT_FALSE(ca.ca_file.empty());
  if (getenv("SSL_CERT_FILE") && std::string(getenv("SSL_CERT_FILE")) == ca.ca_file) {
    GTEST_SKIP() << "the test authority is trusted in this process";
  }
  auto tls = ca.tls();
  FakeService fake("http_probe", {}, &tls);
  ASSERT_TRUE(fake.ok()) << fake.logs();
  Request r;
  r.url = fake.base_url() + "/echo";
  auto res = fetch_now(r);
  EXPECT_FALSE(res.ok());
  EXPECT_NE(res.error().find("TLS handshake"), std::string::npos) << res.error();
}

TEST(HttpEncoding, PercentEncodingKeepsOnlyItsSafeCharacters) {
  EXPECT_EQ(zeph::http_client::percent_encode_path("a/b c<>&é_.-~"), "a/b%20c%3C%3E%26%C3%A9_.-~");
  EXPECT_EQ(zeph::http_client::percent_encode_segment("../x/y"), "..%2Fx%2Fy");
  EXPECT_EQ(zeph::http_client::form_encode({{"scope", "profile credits"}, {"u", "http://h:1/p"}}),
            "scope=profile+credits&u=http%3A%2F%2Fh%3A1%2Fp");
}

}  // namespace
