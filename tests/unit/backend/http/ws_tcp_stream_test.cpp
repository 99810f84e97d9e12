// The TCP stream under a server WebSocket connection, on a loopback pair whose buffers are
// small: a frame the socket takes only in part is finished before any write of the WebSocket
// stream (a pong, a ping, a close frame) and before its teardown, and the bytes reach the
// peer in that order.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "zeph/http/ws_tcp_stream.h"

namespace norvu::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Pair {
  asio::io_context io;
  tcp::socket client{io};
  std::optional<zeph::http::WsTcpStream> server;

  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    // Small enough that a 2 MB frame goes out in many parts, large enough that the window
    // does not shrink to a trickle.
    accepted.set_option(asio::socket_base::send_buffer_size(32 * 1024));
    client.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    server.emplace(beast::tcp_stream(std::move(accepted)));
  }

  // Polls until `done` or ten seconds.
  template <class Pred>
  bool poll_until(Pred done) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done() && Clock::now() < deadline) {
      io.restart();
      io.poll();
    }
    return done();
  }
};

// A frame far larger than the socket's buffers: the socket takes part of it at once.
std::string big_frame() {
  std::string s(2 << 20, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Starts a frame directly and owes its rest; the bytes sent at once.
std::size_t start_owed(zeph::http::WsTcpStream& s, const std::string& frame, bool& finished,
                       beast::error_code& finish_ec) {
  beast::error_code ec;
  const std::size_t n = s.try_write(asio::buffer(frame), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, frame.size()) << "the socket took the whole frame; it was meant to fill up";
  beast::buffers_suffix<asio::const_buffer> rest(asio::buffer(frame));
  rest.consume(n);
  s.finish_write(rest, [&](beast::error_code e) {
    finished = true;
    finish_ec = e;
  });
  return n;
}

TEST(WsTcpStream, WriteOfTheStreamWaitsForTheRestOfADirectFrame) {
  Pair p;
  auto& s = *p.server;
  ASSERT_TRUE(s.idle());
  const std::string frame = big_frame();
  bool finished = false;
  beast::error_code finish_ec;
  start_owed(s, frame, finished, finish_ec);
  EXPECT_FALSE(s.idle());

  // What the WebSocket stream writes meanwhile (a pong, say).
  const std::string pong = "\x8a\x04pong";
  bool wrote = false;
  std::size_t written = 0;
  s.async_write_some(asio::buffer(pong), [&](beast::error_code ec, std::size_t n) {
    EXPECT_FALSE(ec) << ec.message();
    wrote = true;
    written = n;
  });
  // The peer reads nothing yet: neither can go out.
  for (int i = 0; i < 50; ++i) {
    p.io.restart();
    p.io.poll();
  }
  EXPECT_FALSE(finished);
  EXPECT_FALSE(wrote);
  EXPECT_FALSE(s.idle());

  // The peer reads everything: the frame whole, then the pong.
  std::string got(frame.size() + pong.size(), '\0');
  bool read_all = false;
  asio::async_read(p.client, asio::buffer(got), [&](beast::error_code ec, std::size_t) {
    EXPECT_FALSE(ec) << ec.message();
    read_all = true;
  });
  ASSERT_TRUE(p.poll_until([&] { return read_all && wrote; }));
  EXPECT_TRUE(finished);
  EXPECT_FALSE(finish_ec) << finish_ec.message();
  EXPECT_EQ(written, pong.size());
  EXPECT_TRUE(got.compare(0, frame.size(), frame) == 0) << "the frame came apart";
  EXPECT_EQ(got.substr(frame.size()), pong);
  EXPECT_TRUE(s.idle());
}

TEST(WsTcpStream, TeardownWaitsForTheRestOfADirectFrame) {
  Pair p;
  auto& s = *p.server;
  const std::string frame = big_frame();
  bool finished = false;
  beast::error_code finish_ec;
  start_owed(s, frame, finished, finish_ec);

  bool torn_down = false;
  async_teardown(beast::role_type::server, s, [&](beast::error_code) { torn_down = true; });
  for (int i = 0; i < 50; ++i) {
    p.io.restart();
    p.io.poll();
  }
  EXPECT_FALSE(torn_down);

  // The peer reads the whole frame, then the end of the stream (the teardown's shutdown),
  // and closes its side so the teardown completes.
  std::string got(frame.size(), '\0');
  bool read_frame = false, got_eof = false;
  char extra = 0;
  asio::async_read(p.client, asio::buffer(got), [&](beast::error_code ec, std::size_t) {
    EXPECT_FALSE(ec) << ec.message();
    read_frame = true;
    p.client.async_read_some(asio::buffer(&extra, 1), [&](beast::error_code e, std::size_t) {
      got_eof = e == asio::error::eof;
      beast::error_code ignored;
      p.client.shutdown(tcp::socket::shutdown_send, ignored);
    });
  });
  ASSERT_TRUE(p.poll_until([&] { return torn_down && got_eof; }));
  EXPECT_TRUE(read_frame);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(got == frame) << "the frame came apart";
}

}  // namespace
}  // namespace norvu::test
