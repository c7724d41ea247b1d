#pragma once
// The GoXLR worker's managed state and thread, in their least form: the thread answers Shutdown
// and publishes its status; the console itself comes with the GoXLR control.
#include "quorvel/base/channel.hpp"
#include "quorvel/base/clock.hpp"
#include "quorvel/base/reply.hpp"
#include "quorvel/studio/sampler/sampler.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>

namespace quorvel::studio {

struct GoXlrRequest {
  struct Shutdown {
    bool lights_off = false;  // turn the console's lights off first
    base::ReplySender<void> reply;
  };
  std::variant<Shutdown> value;
};

class GoXlr {
 public:
  struct Status {
    bool enabled = false;
    bool driver_api = false;  // the driver library file was found at start
    bool connected = false;
    std::uint64_t turns = 0;
  };
  struct Shared {
    mutable std::mutex mutex;
    Status status;
  };
  static constexpr std::chrono::milliseconds request_wait{8};

  GoXlr(std::shared_ptr<Shared> shared, base::Sender<GoXlrRequest> sender)
      : shared_(std::move(shared)), sender_(std::move(sender)) {}

  void send(GoXlrRequest request) {
    std::lock_guard lock(sender_mutex_);
    (void)sender_.send(std::move(request));
  }
  Status status() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->status;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::mutex sender_mutex_;
  base::Sender<GoXlrRequest> sender_;
};

// The body of "quorvel-goxlr".
void run_goxlr_thread(base::Receiver<GoXlrRequest> requests, base::Sender<SamplerCmd> sampler,
                      std::shared_ptr<GoXlr::Shared> shared, std::shared_ptr<SamplerLights> lights,
                      const base::Clock& clock = base::real_clock());

}  // namespace quorvel::studio
