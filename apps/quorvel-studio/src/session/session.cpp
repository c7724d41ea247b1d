#include "quorvel/studio/session/session.hpp"

namespace quorvel::studio {

void run_session_thread(base::Receiver<SessionCommand> commands,
                        std::shared_ptr<Session::Shared> shared, const base::Clock& clock) {
  (void)shared;
  for (;;) {
    // Nothing runs yet: the published status stays in its initial form.
    auto next = commands.recv_timeout(Session::idle_wait, clock);
    if (!next) {
      if (next.error() == base::RecvError::Closed) return;
      continue;
    }
    if (auto* shutdown = std::get_if<SessionCommand::Shutdown>(&next->value)) {
      shutdown->reply.send();
      return;
    }
  }
}

}  // namespace quorvel::studio
