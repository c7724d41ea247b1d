#pragma once
// One-shot reply channel: a request that needs an answer carries a `ReplySender`; the requester
// keeps the `ReplyReceiver` and waits on it, usually with a deadline.
//
// - Destroying the sender without sending wakes the waiter at once with `Closed`: a request that
//   was dropped unexecuted (its worker is gone) fails at once instead of after its deadline.
// - A reply sent after the waiter's deadline has passed is refused and destroyed; the waiter gets
//   `Timeout`. A reply sent before the deadline is delivered even if the waiter wakes late.
// - One wait per receiver: once a wait has ended, however it ended, the receiver is spent and a
//   later reply is refused.
#include "quorvel/base/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvel::base {

enum class ReplyError : std::uint8_t {
  Timeout,  // the deadline passed before a reply came
  Closed,   // the sender was destroyed without replying (or the receiver was already spent)
};

namespace detail {

template <class T>
struct ReplyCore {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Stored> value;
  bool sender_alive = true;
  // The sender went away (without a delivered reply) before any deadline had passed.
  bool closed_in_time = false;
  bool receiver_open = true;
  // Set while a timed wait runs, so that the sender can refuse a late reply.
  const Clock* clock = nullptr;
  Instant deadline{};

  // Under the lock: has the running wait's deadline passed?
  bool late() const { return clock != nullptr && clock->now() >= deadline; }
};

}  // namespace detail

template <class T>
class ReplyReceiver;

template <class T>
class ReplySender {
  using Core = detail::ReplyCore<T>;

 public:
  using Stored = typename Core::Stored;

  // Not connected: every send is refused.
  ReplySender() = default;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ReplySender(ReplySender&& other) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~ReplySender() { finish(std::nullopt); }

  // Delivers the reply; false (the value destroyed) when the waiter is gone, its deadline has
  // passed, or a reply was already sent. The sender is used up either way.
  bool send(Stored value) requires(!std::is_void_v<T>) {
    return finish(std::optional<Stored>(std::move(value)));
  }
  bool send() requires std::is_void_v<T> { return finish(std::optional<Stored>(std::monostate{})); }

  // True when a reply would be refused now.
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard guard(core_->mutex);
    return !core_->receiver_open || core_->late();
  }

  bool connected() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_reply();

  explicit ReplySender(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // Hands over the value (if any) and lets go of the channel. A refused value is destroyed when
  // `value` goes out of scope, after the lock is released.
  bool finish(std::optional<Stored> value) {
    if (!core_) return false;
    const std::shared_ptr<Core> core = std::move(core_);
    bool accepted = false;
    {
      std::lock_guard guard(core->mutex);
      const bool late = core->late();
      core->sender_alive = false;
      if (value && core->receiver_open && !late) {
        core->value.emplace(std::move(*value));
        accepted = true;
      } else if (!late) {
        core->closed_in_time = true;
      }
    }
    core->cv.notify_all();
    return accepted;
  }

  std::shared_ptr<Core> core_;
};

template <class T>
class ReplyReceiver {
  using Core = detail::ReplyCore<T>;

 public:
  using Result = std::expected<T, ReplyError>;

  // Not connected: every wait gives Closed.
  ReplyReceiver() = default;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ReplyReceiver(ReplyReceiver&& other) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
      abandon();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~ReplyReceiver() { abandon(); }

  // Waits without a deadline for the reply or for the sender to go away.
  Result wait() { return wait_impl(nullptr, Instant::max()); }

  // Waits until the reply comes, the sender goes away, or `clock` reaches `deadline`.
  Result wait_until(Instant deadline, const Clock& clock = real_clock()) {
    return wait_impl(&clock, deadline);
  }

  // As wait_until, with the deadline `wait` from now on `clock`.
  Result wait_for(Duration wait, const Clock& clock = real_clock()) {
    return wait_impl(&clock, deadline_after(clock, wait));
  }

  bool connected() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_reply();

  explicit ReplyReceiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  Result wait_impl(const Clock* clock, Instant deadline) {
    if (!core_) return std::unexpected(ReplyError::Closed);
    const std::shared_ptr<Core> core = std::move(core_);
    std::optional<typename Core::Stored> value;
    std::optional<ReplyError> error;
    {
      std::unique_lock lock(core->mutex);
      core->clock = clock;
      core->deadline = deadline;
      const WaitTarget target{core, &core->mutex, &core->cv};
      while (true) {
        if (core->value) {
          value = std::move(core->value);
          core->value.reset();
          break;
        }
        if (!core->sender_alive && (core->closed_in_time || clock == nullptr)) {
          error = ReplyError::Closed;
          break;
        }
        if (clock != nullptr && clock->now() >= deadline) {
          error = ReplyError::Timeout;
          break;
        }
        if (clock != nullptr) {
          clock->wait_until(lock, target, deadline);
        } else {
          core->cv.wait(lock);
        }
      }
      core->receiver_open = false;
      core->clock = nullptr;
    }
    if (error) return std::unexpected(*error);
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*value);
    }
  }

  void abandon() {
    if (!core_) return;
    const std::shared_ptr<Core> core = std::move(core_);
    std::optional<typename Core::Stored> doomed;
    {
      std::lock_guard guard(core->mutex);
      core->receiver_open = false;
      core->clock = nullptr;
      doomed = std::move(core->value);
      core->value.reset();
    }
  }

  std::shared_ptr<Core> core_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
  auto core = std::make_shared<detail::ReplyCore<T>>();
  return {ReplySender<T>(core), ReplyReceiver<T>(core)};
}

}  // namespace quorvel::base
