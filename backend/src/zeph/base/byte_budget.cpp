#include "zeph/base/byte_budget.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace zeph {

namespace asio = boost::asio;

ByteBudget::Share& ByteBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

bool ByteBudget::Share::grow(std::size_t bytes) {
  if (!budget_) return false;
  if (bytes > budget_->total_ - budget_->used_) return false;
  budget_->used_ += bytes;
  bytes_ += bytes;
  return true;
}

void ByteBudget::Share::release() {
  if (budget_ && bytes_ > 0) budget_->give_back(bytes_);
  bytes_ = 0;
  budget_.reset();
}

std::optional<ByteBudget::Share> ByteBudget::try_take(std::size_t bytes) {
  if (bytes > total_ - used_) return std::nullopt;
  used_ += bytes;
  return Share(shared_from_this(), bytes);
}

asio::awaitable<std::optional<ByteBudget::Share>> ByteBudget::take(
    std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
  if (bytes > total_) co_return std::nullopt;
  if (auto now = try_take(bytes)) co_return std::move(now);
  auto self = shared_from_this();
  auto waiter = std::make_shared<Waiter>(
      Waiter{bytes, asio::steady_timer(co_await asio::this_coro::executor, deadline)});
  waiting_.push_back(waiter);
  // wake() cancels the timer of a waiter it grants room to.
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waiter->granted) co_return Share(self, bytes);
  std::erase(waiting_, waiter);
  wake();  // the ones behind it may fit now
  co_return std::nullopt;
}

void ByteBudget::give_back(std::size_t bytes) {
  used_ -= std::min(bytes, used_);
  wake();
}

void ByteBudget::wake() {
  for (auto it = waiting_.begin(); it != waiting_.end() && used_ < total_;) {
    auto& w = **it;
    if (w.bytes > total_ - used_) {
      ++it;
      continue;
    }
    used_ += w.bytes;
    w.granted = true;
    w.timer.cancel();
    it = waiting_.erase(it);
  }
}

}  // namespace zeph
