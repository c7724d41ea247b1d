#include "quorvel/studio/sampler/sampler.hpp"

namespace quorvel::studio {

void run_sampler_thread(base::Receiver<SamplerCmd> commands,
                        std::shared_ptr<Sampler::Shared> shared,
                        std::shared_ptr<SamplerLights> lights, const base::Clock& clock) {
  for (;;) {
    auto next = commands.recv_timeout(Sampler::command_wait, clock);
    {
      std::lock_guard lock(shared->mutex);
      ++shared->status.turns;
    }
    lights->store(0, std::memory_order_relaxed);  // no pad plays, no pad lights
    if (!next) {
      if (next.error() == base::RecvError::Closed) return;
      continue;
    }
    if (auto* shutdown = std::get_if<SamplerCmd::Shutdown>(&next->value)) {
      shutdown->reply.send();
      return;
    }
  }
}

}  // namespace quorvel::studio
