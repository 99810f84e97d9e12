// The shared byte budget: room goes to whoever it fits in the order they came, a waiter that
// finds none gives up at its deadline, and a share gives its bytes back when it goes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <vector>

#include "zeph/base/byte_budget.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zeph::ByteBudget;

struct Taker {
  std::optional<ByteBudget::Share> share;
  bool done = false;
};

void take(asio::io_context& io, const std::shared_ptr<ByteBudget>& budget, std::size_t bytes,
          std::chrono::milliseconds patience, Taker& t) {
  asio::co_spawn(
      io,
      [&t, budget, bytes, patience]() -> asio::awaitable<void> {
        t.share = co_await budget->take(bytes, std::chrono::steady_clock::now() + patience);
        t.done = true;
      },
      asio::detached);
}

TEST(ByteBudget, RoomGoesToWhoeverItFitsInTurnAndWaitersGiveUpAtTheirDeadline) {
  asio::io_context io;
  auto budget = ByteBudget::make(100);
  auto first = budget->try_take(60);
  ASSERT_TRUE(first);
  EXPECT_FALSE(budget->try_take(41));

  Taker big, small, late_big, hopeless, too_large;
  take(io, budget, 70, 10s, big);          // waits for the first to go
  take(io, budget, 30, 10s, small);        // fits beside the first: never waits behind `big`
  take(io, budget, 50, 10s, late_big);     // after `big`
  take(io, budget, 90, 50ms, hopeless);    // gives up
  take(io, budget, 101, 10s, too_large);   // more than there is at all
  io.run_for(200ms);
  io.restart();
  EXPECT_TRUE(small.done && small.share);
  EXPECT_TRUE(hopeless.done && !hopeless.share);
  EXPECT_TRUE(too_large.done && !too_large.share);
  EXPECT_FALSE(big.done);
  EXPECT_EQ(budget->in_use(), 90u);

  first.reset();  // 60 back: `big` (70) fits beside `small` (30); `late_big` still waits
  io.run_for(50ms);
  io.restart();
  EXPECT_TRUE(big.done && big.share);
  EXPECT_FALSE(late_big.done);
  EXPECT_EQ(budget->in_use(), 100u);

  small.share.reset();
  big.share.reset();
  io.run_for(50ms);
  EXPECT_TRUE(late_big.done && late_big.share);
  EXPECT_EQ(budget->in_use(), 50u);

  // A share that grows takes what fits and no more.
  auto growing = budget->try_take(0);
  ASSERT_TRUE(growing);
  EXPECT_TRUE(growing->grow(50));
  EXPECT_FALSE(growing->grow(1));
  EXPECT_EQ(growing->bytes(), 50u);
  late_big.share.reset();
  growing.reset();
  EXPECT_EQ(budget->in_use(), 0u);
}

}  // namespace
