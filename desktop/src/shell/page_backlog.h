// The channel messages handed to the page and not yet taken by it, counted against the budget
// of core/events.h (for each channel and for all together), and the senders waiting for room.
//
// A message's bytes are held from the moment the channel queues its script until the page has
// run it (or the script is dropped); the hold gives them back when it is destroyed, on
// whatever thread that happens. Waiters run on the thread that gave back the bytes that made
// room, or at once on the asking thread; never under the backlog's lock.
//
// Threading: every member is safe to call from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/events.h"

namespace norvu::shell {

class PageBacklog : public std::enable_shared_from_this<PageBacklog> {
 public:
  // One channel's share of the backlog.
  struct Account {
    std::size_t bytes = 0;  // guarded by the backlog's lock
  };
  // Bytes held until this is destroyed.
  using Hold = std::shared_ptr<void>;

  static std::shared_ptr<PageBacklog> make(std::size_t per_channel = core::kPageBacklogPerChannel,
                                           std::size_t total = core::kPageBacklogTotal);

  Hold hold(const std::shared_ptr<Account>& account, std::size_t bytes);
  // Runs fn once the account and the whole backlog are below their budgets, or once gone()
  // holds (the channel can deliver no more) or the backlog is closed. gone() is asked under the
  // backlog's lock and whenever bytes are given back: it must be cheap and take no lock that
  // giving back bytes may take.
  void when_room(const std::shared_ptr<Account>& account, std::function<bool()> gone,
                 std::function<void()> fn);
  // No channel delivers any more: every waiter runs, now and later.
  void close();

  std::size_t total();
  std::size_t waiting();

 private:
  PageBacklog(std::size_t per_channel, std::size_t total) : per_channel_(per_channel), budget_(total) {}
  struct Waiter {
    std::shared_ptr<Account> account;
    std::function<bool()> gone;
    std::function<void()> fn;
  };
  bool ready(const Waiter& w) const;  // under mutex_
  void release(Account& account, std::size_t bytes);
  void run_ready();  // takes mutex_

  const std::size_t per_channel_;
  const std::size_t budget_;
  std::mutex mutex_;
  std::size_t total_ = 0;
  bool closed_ = false;
  std::vector<Waiter> waiters_;
};

}  // namespace norvu::shell
