#pragma once
// The session's managed state and thread, in their least form: the thread answers Shutdown and
// publishes its status; the rack, the audio graph and the session commands come with the session
// itself.
#include "quorvel/base/channel.hpp"
#include "quorvel/base/clock.hpp"
#include "quorvel/base/reply.hpp"
#include "quorvel/studio/core/worker_handle.hpp"
#include "quorvel/studio/records/session_status.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>

namespace quorvel::studio {

struct SessionCommand {
  // Ends the session thread after its answer.
  struct Shutdown {
    base::ReplySender<void> reply;
  };
  std::variant<Shutdown> value;
};

// The session's handle; its status is what the session thread publishes (in its initial form
// while no graph runs).
class Session : public WorkerHandle<SessionStatus, SessionCommand> {
 public:
  using WorkerHandle::WorkerHandle;
  static constexpr std::chrono::milliseconds idle_wait{100};
};

// The body of "quorvel-session".
void run_session_thread(base::Receiver<SessionCommand> commands,
                        std::shared_ptr<Session::Shared> shared,
                        const base::Clock& clock = base::real_clock());

}  // namespace quorvel::studio
