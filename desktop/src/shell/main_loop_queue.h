// Work handed to a GLib main context from any thread, run on that context in the order it was
// queued: how events, answers and other work reach the shell's main loop.
//
// One source on the context serves all of it. Queueing appends under a short lock of the
// queue's own and, only when the queue was empty, wakes the context after that lock is
// released, so a burst costs one wake-up and the woken loop never finds the lock still taken.
// The loop takes the whole queue in one step and runs it; work queued meanwhile runs in the
// next round. Nothing is allocated per item beyond the function itself.
//
// Threading: construct and destroy on any thread; post() from any thread, also from work the
// queue is running. Once the queue is destroyed nothing more of it runs; work still queued is
// dropped then (destroyed without running), on the thread that drops the last reference.
#pragma once

#include <functional>

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace norvu::shell {

class MainLoopQueue {
 public:
  // `context` null: the default main context.
  explicit MainLoopQueue(GMainContext* context = nullptr);
  ~MainLoopQueue();
  MainLoopQueue(const MainLoopQueue&) = delete;
  MainLoopQueue& operator=(const MainLoopQueue&) = delete;

  void post(std::function<void()> fn);

 private:
  GSource* source_;
  GMainContext* context_;
};

}  // namespace norvu::shell
