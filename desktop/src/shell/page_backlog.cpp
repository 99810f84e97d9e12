#include "shell/page_backlog.h"

#include <utility>

namespace norvu::shell {

std::shared_ptr<PageBacklog> PageBacklog::make(std::size_t per_channel, std::size_t total) {
  return std::shared_ptr<PageBacklog>(new PageBacklog(per_channel, total));
}

PageBacklog::Hold PageBacklog::hold(const std::shared_ptr<Account>& account, std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    account->bytes += bytes;
    total_ += bytes;
  }
  class Held {
   public:
    Held(std::shared_ptr<PageBacklog> backlog, std::shared_ptr<Account> account, std::size_t bytes)
        : backlog_(std::move(backlog)), account_(std::move(account)), bytes_(bytes) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { backlog_->release(*account_, bytes_); }

   private:
    std::shared_ptr<PageBacklog> backlog_;
    std::shared_ptr<Account> account_;
    std::size_t bytes_;
  };
  return std::make_shared<Held>(shared_from_this(), account, bytes);
}

void PageBacklog::release(Account& account, std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    account.bytes -= bytes;
    total_ -= bytes;
  }
  run_ready();
}

bool PageBacklog::ready(const Waiter& w) const {
  return closed_ || (w.account->bytes < per_channel_ && total_ < budget_) || (w.gone && w.gone());
}

void PageBacklog::when_room(const std::shared_ptr<Account>& account, std::function<bool()> gone,
                            std::function<void()> fn) {
  Waiter w{account, std::move(gone), std::move(fn)};
  {
    std::lock_guard lock(mutex_);
    if (!ready(w)) {
      waiters_.push_back(std::move(w));
      return;
    }
  }
  w.fn();
}

void PageBacklog::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  run_ready();
}

void PageBacklog::run_ready() {
  std::vector<Waiter> go;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) return;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (ready(*it)) {
        go.push_back(std::move(*it));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : go) w.fn();
}

std::size_t PageBacklog::total() {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t PageBacklog::waiting() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace norvu::shell
