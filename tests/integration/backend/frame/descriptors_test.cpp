// The service and its descriptors: it raises its soft limit to the hard one at start, and
// past its connection cap a new client makes room by closing the newest idle connections,
// keep-alive ones first, so that idle clients can no longer make every accept fail.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <sstream>

#include "integration/backend/frame/backend_process.h"
#include "zeph/http/server.h"

namespace norvu::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The soft and hard descriptor limits of a process, from /proc.
std::pair<std::string, std::string> open_files_limit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

BackendProcess::Options with_limit(const std::string& soft, const std::string& hard) {
  BackendProcess::Options o;
  o.runner = {"/usr/bin/prlimit", "--nofile=" + soft + ":" + hard, "--"};
  o.env["NORVU_PHONE_LOG_LEVEL"] = "INFO";
  return o;
}

TEST(Descriptors, TheSoftLimitIsRaisedToTheHardOne) {
  BackendProcess b(with_limit("256", "2048"));
  ASSERT_TRUE(b.proc().running()) << b.err();
  EXPECT_EQ(open_files_limit(b.proc().pid()), (std::pair<std::string, std::string>{"2048", "2048"}));
  EXPECT_EQ(b.get("/settings").status, 200);
}

// A connection that stays open; it can tell whether the service closed it.
class Idle {
 public:
  Idle(asio::io_context& ioc, std::uint16_t port) : socket_(ioc) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  // One keep-alive request and its whole answer; the connection then waits for the next.
  int request(std::uint16_t port, const std::string& token) {
    const std::string req = "GET /settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nX-Norvu-Phone-Token: " + token + "\r\n\r\n";
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(req), ec);
    if (ec) return 0;
    std::string got;
    char buf[4096];
    socket_.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto n = socket_.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (ec) break;
      got.append(buf, n);
      auto end = got.find("\r\n\r\n");
      auto len = got.find("Content-Length: ");
      if (end != std::string::npos && len != std::string::npos &&
          got.size() >= end + 4 + std::stoul(got.substr(len + 16)))
        return std::atoi(got.c_str() + 9);
    }
    return 0;
  }
  // True once the service has closed the connection (bounded wait).
  bool closed_by_service(std::chrono::milliseconds timeout) {
    socket_.non_blocking(true);
    char buf[64];
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code ec;
      socket_.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      return static_cast<bool>(ec);
    }
    return false;
  }

 private:
  tcp::socket socket_;
};

// Below the descriptor limit the cap alone decides: the connection that reaches it is taken
// as it is, each one past it closes exactly one idle connection (the newest keep-alive one).
TEST(Descriptors, AtTheConnectionCapEachNewConnectionClosesExactlyOneIdleOne) {
  BackendProcess b(with_limit("256", "256"));
  ASSERT_TRUE(b.proc().running()) << b.err();
  const std::size_t cap = 256 - zeph::http::kSpareDescriptors;
  asio::io_context ioc;
  // cap - 1 silent connections, then one that is served and waits for its next request:
  // its answer shows that the service has taken every connection before it (they are
  // accepted in order), cap in all.
  std::vector<std::unique_ptr<Idle>> idle;
  for (std::size_t i = 0; i + 1 < cap; ++i) idle.push_back(std::make_unique<Idle>(ioc, b.port()));
  idle.push_back(std::make_unique<Idle>(ioc, b.port()));
  ASSERT_EQ(idle.back()->request(b.port(), b.token()), 200);
  auto closed = [&] {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < idle.size(); ++i)
      if (idle[i]->closed_by_service(1ms)) out.push_back(i);
    return out;
  };
  EXPECT_EQ(closed(), std::vector<std::size_t>{}) << "closed at the cap";

  // One more: served, and the keep-alive one made room for it.
  Idle extra(ioc, b.port());
  ASSERT_EQ(extra.request(b.port(), b.token()), 200);
  ASSERT_TRUE(idle.back()->closed_by_service(5s));
  EXPECT_EQ(closed(), std::vector<std::size_t>{cap - 1});
  EXPECT_EQ(b.err().find("accept failed"), std::string::npos) << b.err().substr(0, 2000);
}

TEST(Descriptors, IdleConnectionsMakeRoomForNewOnesNewestKeepAliveFirst) {
  // This process holds over 1,100 connections of its own.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < 1400) {
    rlimit raised = own;
    raised.rlim_cur = std::min<rlim_t>(own.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &raised);
    ::getrlimit(RLIMIT_NOFILE, &own);
  }
  if (own.rlim_cur < 1400) GTEST_SKIP() << "the test needs 1,400 descriptors; the hard limit is " << own.rlim_max;

  BackendProcess b(with_limit("1024", "1024"));
  ASSERT_TRUE(b.proc().running()) << b.err();
  asio::io_context ioc;
  // First 50 keep-alive clients that were served once and now wait, then 1,050 that never
  // send anything: 1,100 idle connections against 1,024 descriptors.
  std::vector<std::unique_ptr<Idle>> served, silent;
  for (int i = 0; i < 50; ++i) {
    served.push_back(std::make_unique<Idle>(ioc, b.port()));
    ASSERT_EQ(served.back()->request(b.port(), b.token()), 200) << i;
  }
  for (int i = 0; i < 1050; ++i) silent.push_back(std::make_unique<Idle>(ioc, b.port()));

  // A new client is served at once.
  auto res = http_request(b.port(), "GET", "/settings", {{"X-Norvu-Phone-Token", b.token()}}, {}, 10s);
  EXPECT_EQ(res.status, 200) << res.error;
  EXPECT_TRUE(b.proc().running()) << b.err();

  // The keep-alive ones made room first; the oldest silent ones are still open and served.
  for (std::size_t i = 0; i < served.size(); ++i)
    EXPECT_TRUE(served[i]->closed_by_service(5s)) << "keep-alive connection " << i;
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE("silent connection " + std::to_string(i));
    EXPECT_EQ(silent[i]->request(b.port(), b.token()), 200);
  }
  EXPECT_EQ(b.err().find("accept failed"), std::string::npos) << b.err().substr(0, 2000);
}

}  // namespace
}  // namespace norvu::test
