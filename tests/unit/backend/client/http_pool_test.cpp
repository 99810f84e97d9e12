// Connection reuse of the outgoing HTTP client against loopback fakes: one connection per
// origin for sequential calls, a stale pooled connection retried once only when that is
// harmless, and resumed TLS sessions for new connections to a known origin.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/fake_service.h"
#include "support/test_ca.h"
#include "unit/backend/signin/signin_test_util.h"
#include "zeph/client/http_client.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using norvu::test::FakeService;
using signin_test::run;
using zeph::http_client::ConnectionStats;
using zeph::http_client::fetch;
using zeph::http_client::Request;
using zeph::http_client::Response;
using zeph::http_client::Result;

Request call(const std::string& url, const std::string& method = "GET") {
  Request r;
  r.url = url;
  r.method = method;
  r.timeout = std::chrono::seconds(10);
  return r;
}

ConnectionStats since(const ConnectionStats& before) {
  auto now = zeph::http_client::connection_stats();
  return {now.tcp_connects - before.tcp_connects,
          now.tls_full_handshakes - before.tls_full_handshakes,
          now.tls_resumed_handshakes - before.tls_resumed_handshakes, now.reused - before.reused};
}

// Runs the calls one after the other on one event loop (the pool belongs to the loop).
std::vector<Result<Response>> in_sequence(std::vector<Request> calls) {
  return run([&]() -> asio::awaitable<std::vector<Result<Response>>> {
    std::vector<Result<Response>> out;
    for (auto& c : calls) out.push_back(co_await fetch(c));
    co_return out;
  });
}

json::object conns(const FakeService& fake) {
  auto res = signin_test::fetch_now(call(fake.base_url() + "/__conns"));
  EXPECT_TRUE(res.ok()) << res.error();
  return json::parse(res->body).as_object();
}

class HttpPool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { norvu::test::trust_test_ca(); }
};

TEST_F(HttpPool, SequentialCallsToAnOriginShareOneConnection) {
  auto tls = norvu::test::test_ca().tls();
  FakeService plain("sb_proxy_upstream");
  FakeService secure("sb_proxy_upstream", {}, &tls);
  ASSERT_TRUE(plain.ok() && secure.ok()) << plain.logs() << secure.logs();

  std::vector<Request> calls;
  for (int i = 0; i < 10; ++i) {
    calls.push_back(call(plain.base_url() + "/echo/a?i=" + std::to_string(i)));
    Request post = call(secure.base_url() + "/echo/b", "POST");
    post.body = "body " + std::to_string(i);
    calls.push_back(post);
  }
  calls.push_back(call(secure.base_url() + "/gzip"));
  calls.push_back(call(secure.base_url() + "/no-content"));
  calls.push_back(call(secure.base_url() + "/echo/c", "HEAD"));
  calls.push_back(call(secure.base_url() + "/echo/d"));

  const auto before = zeph::http_client::connection_stats();
  auto results = in_sequence(calls);
  const auto used = since(before);
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(calls[i].method + " " + calls[i].url);
    ASSERT_TRUE(results[i].ok()) << results[i].error();
    EXPECT_LT(results[i]->status, 300);
  }
  EXPECT_EQ(json::parse(results[1]->body).at("body_head").as_string(), "body 0");
  EXPECT_TRUE(results[22]->body.empty()) << "HEAD";
  EXPECT_EQ(json::parse(results[23]->body).at("path").as_string(), "/echo/d") << "after HEAD";
  EXPECT_EQ(used.tcp_connects, 2u);
  EXPECT_EQ(used.tls_full_handshakes + used.tls_resumed_handshakes, 1u);
  EXPECT_EQ(used.reused, calls.size() - 2);
  EXPECT_EQ(conns(plain).at("connections").as_int64(), 1);
  EXPECT_EQ(conns(secure).at("connections").as_int64(), 1);
}

TEST_F(HttpPool, AStalePooledConnectionIsRetriedOnceOnlyWhenThatIsHarmless) {
  FakeService fake("sb_proxy_upstream");
  ASSERT_TRUE(fake.ok()) << fake.logs();
  // /stale answers the first request of a connection and drops the connection on the next.
  auto results = in_sequence({call(fake.base_url() + "/stale"), call(fake.base_url() + "/stale"),
                              call(fake.base_url() + "/stale", "POST"),
                              call(fake.base_url() + "/stale")});
  ASSERT_TRUE(results[0].ok()) << results[0].error();
  ASSERT_TRUE(results[1].ok()) << "a GET goes out again on a new connection: " << results[1].error();
  EXPECT_EQ(results[1]->status, 200);
  EXPECT_FALSE(results[2].ok()) << "a POST that went out is never sent twice";
  EXPECT_EQ(results[2].error().rfind("read: ", 0), 0u) << results[2].error();
  ASSERT_TRUE(results[3].ok()) << results[3].error();
  int posts = 0;
  for (auto& r : signin_test::recorded(fake.base_url()))
    posts += r.as_object().at("method").as_string() == "POST";
  EXPECT_EQ(posts, 1);
}

TEST_F(HttpPool, NewConnectionsToAKnownOriginResumeTheTlsSession) {
  auto tls = norvu::test::test_ca().tls();
  FakeService fake("sb_proxy_upstream", {}, &tls);
  ASSERT_TRUE(fake.ok()) << fake.logs();
  std::vector<Request> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(call(fake.base_url() + "/echo/x"));
    calls.back().headers.emplace_back("Connection", "close");  // no connection is kept
  }
  const auto before = zeph::http_client::connection_stats();
  auto results = in_sequence(calls);
  const auto used = since(before);
  for (auto& r : results) ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(used.tcp_connects, 4u);
  EXPECT_EQ(used.reused, 0u);
  EXPECT_EQ(used.tls_resumed_handshakes, 3u) << "full: " << used.tls_full_handshakes;
  EXPECT_EQ(conns(fake).at("tls_resumed").as_int64(), 3);
}

}  // namespace
