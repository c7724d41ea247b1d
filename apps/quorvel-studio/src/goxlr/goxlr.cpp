#include "quorvel/studio/goxlr/goxlr.hpp"

namespace quorvel::studio {

void run_goxlr_thread(base::Receiver<GoXlrRequest> requests, base::Sender<SamplerCmd> sampler,
                      std::shared_ptr<GoXlr::Shared> shared, std::shared_ptr<SamplerLights> lights,
                      const base::Clock& clock) {
  // No console is driven yet: nothing is forwarded to the sampler and no light is shown.
  (void)sampler;
  (void)lights;
  for (;;) {
    auto next = requests.recv_timeout(GoXlr::request_wait, clock);
    {
      std::lock_guard lock(shared->mutex);
      ++shared->status.turns;
    }
    if (!next) {
      if (next.error() == base::RecvError::Closed) return;
      continue;
    }
    if (auto* shutdown = std::get_if<GoXlrRequest::Shutdown>(&next->value)) {
      shutdown->reply.send();
      return;
    }
  }
}

}  // namespace quorvel::studio
