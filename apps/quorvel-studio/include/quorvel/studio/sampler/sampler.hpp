#pragma once
// The sampler's managed state and thread, in their least form: the thread answers Shutdown and
// publishes its status and light mask after every turn; pads, sounds and the output come with the
// sampler itself.
#include "quorvel/base/channel.hpp"
#include "quorvel/base/clock.hpp"
#include "quorvel/base/reply.hpp"
#include "quorvel/studio/core/worker_handle.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>

namespace quorvel::studio {

struct SamplerCmd {
  struct Shutdown {
    base::ReplySender<void> reply;
  };
  std::variant<Shutdown> value;
};

// The pad light mask: written by the sampler thread, read by the GoXLR worker.
using SamplerLights = std::atomic<std::uint32_t>;

struct SamplerStatus {
  bool playing = false;
  std::uint64_t turns = 0;
};

class Sampler : public WorkerHandle<SamplerStatus, SamplerCmd> {
 public:
  static constexpr std::chrono::milliseconds command_wait{50};

  Sampler(std::shared_ptr<Shared> shared, std::shared_ptr<SamplerLights> lights,
          base::Sender<SamplerCmd> sender)
      : WorkerHandle(std::move(shared), std::move(sender)), lights_(std::move(lights)) {}

  const std::shared_ptr<SamplerLights>& lights() const { return lights_; }

 private:
  std::shared_ptr<SamplerLights> lights_;
};

// The body of "quorvel-sampler".
void run_sampler_thread(base::Receiver<SamplerCmd> commands,
                        std::shared_ptr<Sampler::Shared> shared,
                        std::shared_ptr<SamplerLights> lights,
                        const base::Clock& clock = base::real_clock());

}  // namespace quorvel::studio
