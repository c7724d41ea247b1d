#pragma once
// The GoXLR worker's managed state and thread, in their least form: the thread answers Shutdown
// and publishes its status; the console itself comes with the GoXLR control.
#include "quorvel/base/channel.hpp"
#include "quorvel/base/clock.hpp"
#include "quorvel/base/reply.hpp"
#include "quorvel/studio/core/worker_handle.hpp"
#include "quorvel/studio/sampler/sampler.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>

namespace quorvel::studio {

struct GoXlrRequest {
  struct Shutdown {
    bool lights_off = false;  // turn the console's lights off first
    base::ReplySender<void> reply;
  };
  std::variant<Shutdown> value;
};

struct GoXlrWorkerStatus {
  bool enabled = false;
  bool driver_api = false;  // the driver library file was found at start
  bool connected = false;
  std::uint64_t turns = 0;
};

class GoXlr : public WorkerHandle<GoXlrWorkerStatus, GoXlrRequest> {
 public:
  using WorkerHandle::WorkerHandle;
  static constexpr std::chrono::milliseconds request_wait{8};
};

// The body of "quorvel-goxlr".
void run_goxlr_thread(base::Receiver<GoXlrRequest> requests, base::Sender<SamplerCmd> sampler,
                      std::shared_ptr<GoXlr::Shared> shared, std::shared_ptr<SamplerLights> lights,
                      const base::Clock& clock = base::real_clock());

}  // namespace quorvel::studio
