// A number of bytes that several users share: what a user takes is held until it gives it
// back. A taker either waits for room (take) or is told at once that there is none
// (try_take). Room goes to whoever it fits, the longest waiting first: a small taker never
// waits behind a large one. A Share gives its bytes back when it goes.
//
// Threading: one event loop; every member is used from its thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

namespace zeph {

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  // Bytes held until destroyed (or released); empty when nothing was taken.
  class Share {
   public:
    Share() = default;
    Share(std::shared_ptr<ByteBudget> budget, std::size_t bytes)
        : budget_(std::move(budget)), bytes_(bytes) {}
    Share(Share&& other) noexcept { *this = std::move(other); }
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { release(); }
    // Takes `bytes` more at once; false (nothing taken) when they do not fit.
    bool grow(std::size_t bytes);
    std::size_t bytes() const { return bytes_; }
    void release();

   private:
    std::shared_ptr<ByteBudget> budget_;
    std::size_t bytes_ = 0;
  };

  static std::shared_ptr<ByteBudget> make(std::size_t total) {
    return std::shared_ptr<ByteBudget>(new ByteBudget(total));
  }

  std::size_t total() const { return total_; }
  std::size_t in_use() const { return used_; }

  // `bytes` now, or nothing when they do not fit.
  std::optional<Share> try_take(std::size_t bytes);
  // Waits for `bytes` until `deadline`; nothing when the time ran out first (or when more
  // than the whole budget was asked for).
  boost::asio::awaitable<std::optional<Share>> take(std::size_t bytes,
                                                    std::chrono::steady_clock::time_point deadline);

 private:
  explicit ByteBudget(std::size_t total) : total_(total) {}
  struct Waiter {
    std::size_t bytes;
    boost::asio::steady_timer timer;
    bool granted = false;
  };
  void give_back(std::size_t bytes);
  // Hands room to the waiters it fits, in the order they came.
  void wake();

  std::size_t total_;
  std::size_t used_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace zeph
