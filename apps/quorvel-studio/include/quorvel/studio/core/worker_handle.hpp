#pragma once
// The managed handle of a worker thread: the sending side of its channel, shared by the command
// handlers under one lock, and the status block the thread publishes after its turns.
#include <memory>
#include <mutex>

#include "quorvel/base/channel.hpp"

namespace quorvel::studio {

template <class StatusT, class MessageT>
class WorkerHandle {
 public:
  using Status = StatusT;
  struct Shared {
    mutable std::mutex mutex;
    Status status;
  };

  WorkerHandle(std::shared_ptr<Shared> shared, base::Sender<MessageT> sender)
      : shared_(std::move(shared)), sender_(std::move(sender)) {}

  // Pushes one message and never waits. False when the thread has ended: the message is then
  // destroyed on the spot (and with it any reply sender inside, which wakes its waiter).
  bool send(MessageT message) {
    std::lock_guard lock(sender_mutex_);
    return sender_.send(std::move(message)).has_value();
  }
  // A second sender (for another worker), taken under the sender lock.
  base::Sender<MessageT> sender() {
    std::lock_guard lock(sender_mutex_);
    return sender_.clone();
  }
  // Sends to a worker started again on a fresh channel from now on.
  void reconnect(base::Sender<MessageT> sender) {
    std::lock_guard lock(sender_mutex_);
    sender_ = std::move(sender);
  }
  Status status() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->status;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::mutex sender_mutex_;
  base::Sender<MessageT> sender_;
};

}  // namespace quorvel::studio
