// The shell's main-loop queue on a private GLib context: order, wake-ups from other threads,
// rounds, and what happens to queued work when the queue goes.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "shell/main_loop_queue.h"

namespace norvu::shell {
namespace {

// A private context owned by the test's thread; a failsafe source ends a blocking wait that
// nothing else would end.
class Context {
 public:
  Context() : context_(g_main_context_new()) { g_main_context_acquire(context_); }
  ~Context() {
    g_main_context_release(context_);
    g_main_context_unref(context_);
  }
  GMainContext* get() const { return context_; }

  // Iterates, blocking, until done() holds or ten seconds have passed; false on the latter.
  template <typename Done>
  bool run_until(Done done) {
    bool expired = false;
    GSource* failsafe = g_timeout_source_new_seconds(10);
    g_source_set_callback(
        failsafe,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(failsafe, context_);
    while (!done() && !expired) g_main_context_iteration(context_, TRUE);
    g_source_destroy(failsafe);
    g_source_unref(failsafe);
    return !expired;
  }

 private:
  GMainContext* context_;
};

TEST(MainLoopQueue, WorkFromOtherThreadsRunsOnTheContextInTheOrderQueued) {
  Context context;
  MainLoopQueue queue(context.get());
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<int>> seen(kThreads);  // the context's thread only
  std::atomic<int> ran{0};
  const auto loop_thread = std::this_thread::get_id();
  std::atomic<bool> off_thread{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        queue.post([&, t, i] {
          if (std::this_thread::get_id() != loop_thread) off_thread = true;
          seen[t].push_back(i);
          ++ran;
        });
      }
    });
  }
  // The loop blocks while the producers queue: each wake-up must reach it.
  ASSERT_TRUE(context.run_until([&] { return ran == kThreads * kEach; }));
  for (auto& p : producers) p.join();
  EXPECT_FALSE(off_thread);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(MainLoopQueue, OneRoundRunsWhatWasQueuedBeforeItAndWorkItQueuesRunsInTheNext) {
  Context context;
  MainLoopQueue queue(context.get());
  std::vector<int> order;
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) queue.post([&, i] { order.push_back(i); });
  });
  producer.join();
  queue.post([&] {
    order.push_back(100);
    queue.post([&] { order.push_back(101); });
  });
  EXPECT_TRUE(g_main_context_iteration(context.get(), FALSE));
  ASSERT_EQ(order.size(), 101u) << "everything queued so far, in one round";
  EXPECT_EQ(order.back(), 100);
  EXPECT_TRUE(g_main_context_iteration(context.get(), FALSE));
  ASSERT_EQ(order.size(), 102u);
  EXPECT_EQ(order.back(), 101);
  EXPECT_FALSE(g_main_context_iteration(context.get(), FALSE)) << "nothing left";
}

TEST(MainLoopQueue, WorkStillQueuedWhenTheQueueGoesIsDroppedWithoutRunning) {
  Context context;
  auto held = std::make_shared<int>(0);
  bool ran = false;
  {
    MainLoopQueue queue(context.get());
    queue.post([&ran, held] { ran = true; });
    EXPECT_EQ(held.use_count(), 2);
  }
  EXPECT_EQ(held.use_count(), 1) << "the work was destroyed with the queue";
  while (g_main_context_iteration(context.get(), FALSE)) {
  }
  EXPECT_FALSE(ran);

  // Work that ends the queue while its round runs: the rest of the round is dropped.
  auto queue = std::make_unique<MainLoopQueue>(context.get());
  int runs = 0;
  queue->post([&] {
    ++runs;
    queue.reset();
  });
  queue->post([&] { ++runs; });
  g_main_context_iteration(context.get(), FALSE);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace norvu::shell
