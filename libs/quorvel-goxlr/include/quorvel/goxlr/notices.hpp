#pragma once
// A bounded notice channel: the sender only tries to push (a full channel drops the notice, which
// is harmless for notices that only say "something happened"), the receiver only tries to take.
// The receiver sees when every sender is gone.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel::goxlr {

namespace detail {
template <class T>
struct NoticeCore {
  explicit NoticeCore(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
};
}  // namespace detail

template <class T>
class NoticeSender {
 public:
  NoticeSender() = default;
  explicit NoticeSender(std::shared_ptr<detail::NoticeCore<T>> core) : core_(std::move(core)) {}
  NoticeSender(const NoticeSender& other) : core_(other.core_) { retain(); }
  NoticeSender(NoticeSender&& other) noexcept = default;
  NoticeSender& operator=(NoticeSender other) noexcept {
    release();
    core_ = std::move(other.core_);
    return *this;
  }
  ~NoticeSender() { release(); }
  // False when the channel is full (the notice is dropped) or not connected.
  bool try_push(T value) {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    if (core_->queue.size() >= core_->capacity) return false;
    core_->queue.push_back(std::move(value));
    return true;
  }

 private:
  void retain() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void release() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    --core_->senders;
    core_.reset();
  }
  std::shared_ptr<detail::NoticeCore<T>> core_;
};

template <class T>
class NoticeReceiver {
 public:
  NoticeReceiver() = default;
  explicit NoticeReceiver(std::shared_ptr<detail::NoticeCore<T>> core) : core_(std::move(core)) {}
  std::optional<T> try_take() {
    if (!core_) return std::nullopt;
    std::lock_guard lock(core_->mutex);
    if (core_->queue.empty()) return std::nullopt;
    T value = std::move(core_->queue.front());
    core_->queue.pop_front();
    return value;
  }
  // Every sender is gone (queued notices may remain).
  bool senders_gone() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->senders == 0;
  }

 private:
  std::shared_ptr<detail::NoticeCore<T>> core_;
};

template <class T>
std::pair<NoticeSender<T>, NoticeReceiver<T>> notice_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::NoticeCore<T>>(capacity);
  return {NoticeSender<T>(core), NoticeReceiver<T>(core)};
}

}  // namespace quorvel::goxlr
