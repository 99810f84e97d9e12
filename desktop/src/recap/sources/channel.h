// An unbounded multi-producer, single-consumer channel. Senders are copyable handles; when the
// last sender is gone the receiver drains what is queued and then sees the channel closed.
// Dropping the senders is the stop signal between the threads of a capture session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace norvu::recap {

// Mono signed 16-bit samples at 48000 Hz, moved between threads, never copied.
using AudioChunk = std::vector<int16_t>;

namespace detail {
template <typename T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

enum class RecvStatus { kValue, kTimeout, kClosed };

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.core_) {}
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues a value. False when the receiver is gone (the value is dropped) or the handle is
  // empty.
  bool send(T value) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->ready.notify_one();
    return true;
  }

  // Gives up this handle; the last one closes the channel.
  void reset() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->ready.notify_all();
    core_.reset();
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    core_ = std::move(other.core_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until a value arrives or the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return pop_locked();
  }

  // Waits at most `timeout` for a value.
  RecvStatus recv_for(std::chrono::nanoseconds timeout, T& out) {
    std::unique_lock lock(core_->mutex);
    if (!core_->ready.wait_for(lock, timeout,
                               [&] { return !core_->queue.empty() || core_->senders == 0; }))
      return RecvStatus::kTimeout;
    auto value = pop_locked();
    if (!value) return RecvStatus::kClosed;
    out = std::move(*value);
    return RecvStatus::kValue;
  }

  // Takes a value without waiting: kTimeout means "nothing queued right now".
  RecvStatus try_recv(T& out) {
    std::lock_guard lock(core_->mutex);
    if (core_->queue.empty()) return core_->senders == 0 ? RecvStatus::kClosed : RecvStatus::kTimeout;
    out = std::move(core_->queue.front());
    core_->queue.pop_front();
    return RecvStatus::kValue;
  }

  // True once every sender is gone (values may still be queued).
  bool senders_gone() const {
    std::lock_guard lock(core_->mutex);
    return core_->senders == 0;
  }

  std::size_t queued() const {
    std::lock_guard lock(core_->mutex);
    return core_->queue.size();
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::optional<T> pop_locked() {
    if (core_->queue.empty()) return std::nullopt;
    T value = std::move(core_->queue.front());
    core_->queue.pop_front();
    return value;
  }
  void close() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    core_->queue.clear();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace norvu::recap
