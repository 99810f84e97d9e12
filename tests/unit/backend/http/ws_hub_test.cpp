// The "/ws" hub in process, on loopback sockets: one serialised frame shared by every
// connection, a client that stops reading dropped once its queue passes the limit, while the
// others get every frame, whole and in order.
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
        got[r].push_back(ec ? "<" + ec.message() + ">" : beast::buffers_to_string(buffers[r].data()));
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

}  // namespace
}  // namespace norvu::test
