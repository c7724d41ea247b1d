#pragma once
// The session's managed state and thread, in their least form: the thread answers Shutdown and
// publishes its status; the rack, the audio graph and the session commands come with the session
// itself.
#include "quorvel/base/channel.hpp"
#include "quorvel/base/clock.hpp"
#include "quorvel/base/reply.hpp"
#include "quorvel/studio/records/session_status.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>

namespace quorvel::studio {

struct SessionCommand {
  // Ends the session thread after its answer.
  struct Shutdown {
    base::ReplySender<void> reply;
  };
  std::variant<Shutdown> value;
};

class Session {
 public:
  // What the session thread publishes (in its initial form while no graph runs).
  using Status = SessionStatus;
  struct Shared {
    mutable std::mutex mutex;
    Status status;
  };
  static constexpr std::chrono::milliseconds idle_wait{100};

  Session(std::shared_ptr<Shared> shared, base::Sender<SessionCommand> sender)
      : shared_(std::move(shared)), sender_(std::move(sender)) {}

  // Pushes one command and never waits; dropped when the session thread has ended.
  void send(SessionCommand command) {
    std::lock_guard lock(sender_mutex_);
    (void)sender_.send(std::move(command));
  }
  Status status() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->status;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::mutex sender_mutex_;
  base::Sender<SessionCommand> sender_;
};

// The body of "quorvel-session".
void run_session_thread(base::Receiver<SessionCommand> commands,
                        std::shared_ptr<Session::Shared> shared,
                        const base::Clock& clock = base::real_clock());

}  // namespace quorvel::studio
