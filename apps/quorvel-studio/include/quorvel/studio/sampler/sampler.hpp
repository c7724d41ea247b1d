#pragma once
// The sampler's managed state and thread, in their least form: the thread answers Shutdown and
// publishes its status and light mask after every turn; pads, sounds and the output come with the
// sampler itself.
#include "quorvel/base/channel.hpp"
#include "quorvel/base/clock.hpp"
#include "quorvel/base/reply.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

class Sampler {
 public:
  struct Status {
    bool playing = false;
    std::uint64_t turns = 0;
  };
  struct Shared {
    mutable std::mutex mutex;
    Status status;
  };
  static constexpr std::chrono::milliseconds command_wait{50};

  Sampler(std::shared_ptr<Shared> shared, std::shared_ptr<SamplerLights> lights,
          base::Sender<SamplerCmd> sender)
      : shared_(std::move(shared)), lights_(std::move(lights)), sender_(std::move(sender)) {}

  void send(SamplerCmd command) {
    std::lock_guard lock(sender_mutex_);
    (void)sender_.send(std::move(command));
  }
  // A second sender (for the GoXLR worker), taken under the sender lock.
  base::Sender<SamplerCmd> sender() {
    std::lock_guard lock(sender_mutex_);
    return sender_.clone();
  }
  Status status() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->status;
  }
  const std::shared_ptr<SamplerLights>& lights() const { return lights_; }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<SamplerLights> lights_;
  std::mutex sender_mutex_;
  base::Sender<SamplerCmd> sender_;
};

// The body of "quorvel-sampler".
void run_sampler_thread(base::Receiver<SamplerCmd> commands,
                        std::shared_ptr<Sampler::Shared> shared,
                        std::shared_ptr<SamplerLights> lights,
                        const base::Clock& clock = base::real_clock());

}  // namespace quorvel::studio
