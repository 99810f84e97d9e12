// The page's backlog: what is held counts against the channel's and the whole budget; senders
// wait for room and are let go when bytes come back, when their channel is gone or when the
// backlog closes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/page_backlog.h"

namespace norvu::shell {
namespace {

TEST(PageBacklog, SendersWaitForRoomWithinTheChannelsAndTheWholeBudget) {
  auto backlog = PageBacklog::make(100, 250);
  auto a = std::make_shared<PageBacklog::Account>(), b = std::make_shared<PageBacklog::Account>(),
       c = std::make_shared<PageBacklog::Account>();
  int runs = 0;
  auto count = [&] { ++runs; };

  auto a1 = backlog->hold(a, 99);
  backlog->when_room(a, {}, count);
  EXPECT_EQ(runs, 1) << "below the channel's budget: at once";
  auto a2 = backlog->hold(a, 1);
  backlog->when_room(a, {}, count);
  EXPECT_EQ(runs, 1) << "the channel's budget is spent";
  a1.reset();
  EXPECT_EQ(runs, 2) << "bytes given back make room";
  EXPECT_EQ(backlog->waiting(), 0u);

  // The whole budget: c has nothing held but waits for the others.
  auto b1 = backlog->hold(b, 150), a3 = backlog->hold(a, 99);
  EXPECT_EQ(backlog->total(), 250u);
  backlog->when_room(c, {}, count);
  EXPECT_EQ(runs, 2);
  // Given back on another thread: the waiter runs there.
  std::atomic<bool> other_thread{false};
  const auto main = std::this_thread::get_id();
  backlog->when_room(c, {}, [&] { other_thread = std::this_thread::get_id() != main; });
  std::thread([&] { b1.reset(); }).join();
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(other_thread);
  a2.reset();
  a3.reset();
  EXPECT_EQ(backlog->total(), 0u);
}

TEST(PageBacklog, AGoneChannelOrAClosedBacklogLetsItsSendersGo) {
  auto backlog = PageBacklog::make(10, 100);
  auto a = std::make_shared<PageBacklog::Account>();
  auto held = backlog->hold(a, 10);
  int runs = 0;
  bool gone = true;
  backlog->when_room(a, [&] { return gone; }, [&] { ++runs; });
  EXPECT_EQ(runs, 1) << "a gone channel waits for nothing";
  gone = false;
  backlog->when_room(a, [&] { return gone; }, [&] { ++runs; });
  backlog->when_room(a, {}, [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  backlog->close();
  EXPECT_EQ(runs, 3);
  backlog->when_room(a, {}, [&] { ++runs; });
  EXPECT_EQ(runs, 4) << "closed: at once";
}

}  // namespace
}  // namespace norvu::shell
