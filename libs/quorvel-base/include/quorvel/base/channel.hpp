#pragma once
// Unbounded multi-producer, single-consumer channel: the command queue of every worker thread.
//
// - `Sender::send` never blocks and never fails for lack of room. When the receiver is gone it
//   fails and hands the message back; a caller that ignores the result destroys it on the spot
//   (and with it any reply sender inside, which wakes that reply's waiter).
// - Senders are copyable; the channel closes when the last sender is destroyed. The receiver then
//   still gets every queued message, and `Closed` once the queue is empty.
// - Destroying the receiver makes every later send fail and destroys the queued messages.
// - Messages from one sender arrive in the order they were sent.
#include "quorvel/base/clock.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace quorvel::base {

enum class RecvError : std::uint8_t {
  Timeout,  // the deadline passed with the channel still open and empty
  Empty,    // try_recv: nothing queued, the channel is still open
  Closed,   // every sender is gone and nothing is queued
};

namespace detail {

template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // Not connected to any channel: every send fails.
  Sender() = default;
  Sender(const Sender& other) : core_(other.core_) { retain(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { release(); }

  Sender clone() const { return Sender(*this); }

  // Queues `value`. Fails when the receiver is gone (or this sender is not connected) and gives
  // the value back.
  std::expected<void, T> send(T value) {
    if (!core_) return std::unexpected(std::move(value));
    {
      std::lock_guard guard(core_->mutex);
      if (!core_->receiver_alive) return std::unexpected(std::move(value));
      core_->queue.push_back(std::move(value));
    }
    core_->cv.notify_one();
    return {};
  }

  // True when the receiver is gone (or this sender is not connected).
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard guard(core_->mutex);
    return !core_->receiver_alive;
  }

  bool connected() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();

  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  void retain() {
    if (!core_) return;
    std::lock_guard guard(core_->mutex);
    ++core_->senders;
  }
  void release() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard guard(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->cv.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  // Not connected to any channel: reads as closed.
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits as long as it takes for a message; `Closed` once every sender is gone and the queue
  // is empty.
  std::expected<T, RecvError> recv() {
    if (!core_) return std::unexpected(RecvError::Closed);
    std::unique_lock lock(core_->mutex);
    core_->cv.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take(lock);
  }

  // Never waits: `Empty` when nothing is queued but senders remain.
  std::expected<T, RecvError> try_recv() {
    if (!core_) return std::unexpected(RecvError::Closed);
    std::unique_lock lock(core_->mutex);
    if (core_->queue.empty() && core_->senders != 0) return std::unexpected(RecvError::Empty);
    return take(lock);
  }

  // Waits until a message arrives, the channel closes, or `clock` reaches `deadline`.
  std::expected<T, RecvError> recv_deadline(Instant deadline, const Clock& clock = real_clock()) {
    if (!core_) return std::unexpected(RecvError::Closed);
    std::unique_lock lock(core_->mutex);
    const WaitTarget target{core_, &core_->mutex, &core_->cv};
    while (core_->queue.empty() && core_->senders != 0) {
      if (clock.now() >= deadline) return std::unexpected(RecvError::Timeout);
      clock.wait_until(lock, target, deadline);
    }
    return take(lock);
  }

  // As recv_deadline, with the deadline `wait` from now on `clock`.
  std::expected<T, RecvError> recv_timeout(Duration wait, const Clock& clock = real_clock()) {
    return recv_deadline(deadline_after(clock, wait), clock);
  }

  bool connected() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();

  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  // Under the lock: the front message, or Closed when none is left.
  std::expected<T, RecvError> take(std::unique_lock<std::mutex>&) {
    if (core_->queue.empty()) return std::unexpected(RecvError::Closed);
    T value = std::move(core_->queue.front());
    core_->queue.pop_front();
    return value;
  }

  void close() {
    if (!core_) return;
    std::deque<T> doomed;
    {
      std::lock_guard guard(core_->mutex);
      core_->receiver_alive = false;
      doomed.swap(core_->queue);
    }
    // The queued messages die outside the lock: destroying one may destroy a sender of this
    // very channel, or wake threads that go on to use it.
    doomed.clear();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace quorvel::base
