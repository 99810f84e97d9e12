// The "/ws" hub in process, on loopback sockets: one serialised frame shared by every
// connection, a client that stops reading dropped once its queue passes the limit, while the
// others get every frame, whole and in order; pings answered and a close sent while frames
// fill the socket keep the stream whole.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "unit/backend/http/ws_pairs.h"

namespace norvu::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

TEST(WsHubInProcess, ClientThatStopsReadingIsDroppedOthersGetEveryFrameInOrder) {
  zeph::http::WsOptions options;
  options.max_queued = 256 * 1024;
  asio::io_context io, client_io;
  zeph::ConnectionManager hub;
  auto pairs = make_ws_pairs(io, client_io, hub, 3, options);
  // The middle client never reads, with a small receive buffer so the server's queue grows.
  auto& slow = pairs[1];
  slow.client->next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
  std::vector<std::size_t> readers = {0, 2};

  // 19 MB in all: more than the kernel's socket buffers take (4 MB to send, 6 MB to receive
  // at most by default) plus the 256 KB queue.
  constexpr int kFrames = 300;
  const std::string pad(64 * 1024, 'p');
  std::vector<std::vector<std::string>> got(pairs.size());
  std::vector<beast::flat_buffer> buffers(pairs.size());
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < kFrames; ++i) {
    boost::json::object event;
    event["type"] = "test:seq";
    event["seq"] = i;
    event["pad"] = pad;
    hub.broadcast(event);
    for (auto r : readers) {
      pairs[r].client->async_read(buffers[r], [&, r](beast::error_code ec, std::size_t) {
        got[r].push_back(ec ? "<" + ec.message() + ">"
                            : beast::buffers_to_string(buffers[r].data()));
        buffers[r].clear();
      });
    }
    auto all_read = [&] {
      for (auto r : readers)
        if (got[r].size() < static_cast<std::size_t>(i + 1)) return false;
      return true;
    };
    while (!all_read() && Clock::now() < deadline) {
      io.restart();
      io.poll();
      client_io.restart();
      client_io.poll();
    }
    ASSERT_TRUE(all_read()) << "frame " << i << " did not reach every reading client";
  }

  EXPECT_FALSE(slow.server->alive()) << "the client that does not read was kept";
  EXPECT_EQ(hub.size(), 2u);
  EXPECT_EQ(hub.active_connections[0], pairs[0].server);
  EXPECT_EQ(hub.active_connections[1], pairs[2].server);
  for (auto r : readers) {
    SCOPED_TRACE(r);
    ASSERT_EQ(got[r].size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
      auto v = boost::json::parse(got[r][static_cast<std::size_t>(i)]).as_object();
      ASSERT_EQ(v["seq"].as_int64(), i);
      ASSERT_EQ(v["pad"].as_string(), pad);
    }
    // The same bytes reached both.
    EXPECT_EQ(got[r], got[readers[0]]);
  }
}

TEST(WsHubInProcess, PongsAndCloseStayWholeAmongFramesThatFillTheSocket) {
  asio::io_context io, client_io;
  zeph::ConnectionManager hub;
  // Small socket buffers, so the frames below overflow them many times over.
  auto pairs = make_ws_pairs(io, client_io, hub, 1, {}, 32 * 1024);
  auto& client = *pairs[0].client;
  client.next_layer().set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  int pongs = 0;
  client.control_callback([&](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
    if (kind == boost::beast::websocket::frame_type::pong) ++pongs;
  });
  auto poll = [&] {
    io.restart();
    io.poll();
    client_io.restart();
    client_io.poll();
  };
  auto event = [](int seq) {
    boost::json::object e;
    e["type"] = "test:seq";
    e["seq"] = seq;
    e["pad"] = std::string(40 * 1024 + static_cast<std::size_t>(seq) * 7, 'p');
    return e;
  };

  // Frames the client does not read yet fill the socket, so the next ones go out in part.
  constexpr int kFrames = 120, kAhead = 40;
  int sent = 0;
  for (; sent < kAhead; ++sent) hub.broadcast(event(sent));
  for (int i = 0; i < 20; ++i) poll();

  // Then the client reads one frame at a time and pings after each, while the hub goes on
  // sending: the pongs are written among the frames, some while a frame is half out.
  std::vector<std::string> got;
  beast::flat_buffer buffer;
  int pings = 0;
  bool pinging = false, reading = false;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (got.size() < static_cast<std::size_t>(kFrames) && Clock::now() < deadline) {
    if (!reading) {
      reading = true;
      client.async_read(buffer, [&](beast::error_code ec, std::size_t) {
        got.push_back(ec ? "<" + ec.message() + ">" : beast::buffers_to_string(buffer.data()));
        buffer.clear();
        reading = false;
      });
    }
    if (!pinging) {
      pinging = true;
      ++pings;
      client.async_ping({}, [&](beast::error_code ec) {
        EXPECT_FALSE(ec) << ec.message();
        pinging = false;
      });
    }
    if (sent < kFrames && got.size() + kAhead > static_cast<std::size_t>(sent))
      hub.broadcast(event(sent++));
    poll();
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    auto v = boost::json::parse(got[static_cast<std::size_t>(i)]).as_object();
    ASSERT_EQ(v["seq"].as_int64(), i);
    ASSERT_EQ(v["pad"].as_string(), event(i)["pad"].as_string());
  }

  // Every ping got its pong; a close after all that reaches the client with its code.
  bool closed = false;
  beast::error_code end;
  client.async_read(buffer, [&](beast::error_code ec, std::size_t) {
    end = ec;
    closed = true;
  });
  while ((pinging || pongs < pings) && Clock::now() < deadline) poll();
  EXPECT_EQ(pongs, pings);
  EXPECT_FALSE(closed);
  pairs[0].server->close(4001, "done");
  while (!closed && Clock::now() < deadline) poll();
  ASSERT_TRUE(closed);
  EXPECT_EQ(end, boost::beast::websocket::error::closed) << end.message();
  EXPECT_EQ(client.reason().code, 4001);
}

}  // namespace
}  // namespace norvu::test
