#include "shell/main_loop_queue.h"

#include <glib.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace norvu::shell {
namespace {

struct QueueState {
  std::mutex mutex;
  std::vector<std::function<void()>> items;  // guarded by mutex
  std::atomic<bool> ready{false};            // items is not empty
  // The round being run; only the context's thread touches it (a source is never dispatched
  // inside its own dispatch), and it keeps its storage from round to round.
  std::vector<std::function<void()>> running;
};

struct QueueSource {
  GSource base;
  QueueState* state;
};

QueueState& state_of(GSource* source) { return *reinterpret_cast<QueueSource*>(source)->state; }

gboolean queue_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return state_of(source).ready.load(std::memory_order_acquire);
}

gboolean queue_check(GSource* source) {
  return state_of(source).ready.load(std::memory_order_acquire);
}

gboolean queue_dispatch(GSource* source, GSourceFunc, gpointer) {
  auto& state = state_of(source);
  {
    std::lock_guard lock(state.mutex);
    state.running.swap(state.items);
    state.ready.store(false, std::memory_order_release);
  }
  for (auto& fn : state.running) {
    // The queue may go while its work runs: the rest is dropped.
    if (g_source_is_destroyed(source)) break;
    fn();
  }
  state.running.clear();
  return G_SOURCE_CONTINUE;
}

void queue_finalize(GSource* source) {
  delete reinterpret_cast<QueueSource*>(source)->state;
}

GSourceFuncs queue_funcs = {queue_prepare, queue_check, queue_dispatch, queue_finalize,
                            nullptr, nullptr};

}  // namespace

MainLoopQueue::MainLoopQueue(GMainContext* context)
    : source_(g_source_new(&queue_funcs, sizeof(QueueSource))),
      context_(g_main_context_ref(context ? context : g_main_context_default())) {
  reinterpret_cast<QueueSource*>(source_)->state = new QueueState;
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_set_name(source_, "norvu main loop queue");
  g_source_attach(source_, context_);
}

MainLoopQueue::~MainLoopQueue() {
  g_source_destroy(source_);
  g_source_unref(source_);  // queued work is destroyed with the state, once GLib lets go too
  g_main_context_unref(context_);
}

void MainLoopQueue::post(std::function<void()> fn) {
  auto& state = state_of(source_);
  bool was_empty;
  {
    std::lock_guard lock(state.mutex);
    was_empty = state.items.empty();
    state.items.push_back(std::move(fn));
    state.ready.store(true, std::memory_order_release);
  }
  if (was_empty) g_main_context_wakeup(context_);
}

}  // namespace norvu::shell
