#pragma once
// The GoXLR worker: its managed state (the published `hal::GoXlrStatus` and the sender of its
// requests), the four requests, and the body of the thread "quorvel-goxlr", which alone owns the
// device manager, the console back-end and the open console.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "quorvel/base/channel.hpp"
#include "quorvel/base/clock.hpp"
#include "quorvel/base/reply.hpp"
#include "quorvel/hal/bindings.hpp"
#include "quorvel/hal/commands.hpp"
#include "quorvel/hal/lighting.hpp"
#include "quorvel/hal/manager.hpp"
#include "quorvel/hal/state.hpp"
#include "quorvel/hal/status.hpp"
#include "quorvel/studio/core/worker_handle.hpp"
#include "quorvel/studio/sampler/sampler.hpp"

namespace quorvel::studio {

// The worker's answer to Exec: applied, or the refusal text.
using ExecResult = std::expected<void, std::string>;

struct GoXlrRequest {
  // Brings the console layer up (the first time only).
  struct Connect {};
  struct Exec {
    base::ReplySender<ExecResult> reply;
    hal::DeviceCommand command;
  };
  struct SetBindings {
    hal::MuteBindings bindings;
  };
  // Hands the console back (microphone routes, lights off when asked, state saved), answers, and
  // ends the thread.
  struct Shutdown {
    bool lights_off = false;
    base::ReplySender<void> reply;
  };
  std::variant<Connect, Exec, SetBindings, Shutdown> value;
};

class GoXlr : public WorkerHandle<hal::GoXlrStatus, GoXlrRequest> {
 public:
  using WorkerHandle::WorkerHandle;
  static constexpr std::chrono::milliseconds request_wait{8};
  // How often the worker looks again whether the driver library is there.
  static constexpr std::chrono::seconds driver_lookup_interval{1};
};

inline constexpr std::string_view not_connected_text = "GoXLR is not connected";

// The start-up's status: the driver lookup's result and the bindings read, everything else
// initial.
hal::GoXlrStatus initial_goxlr_status(bool driver_api, hal::MuteBindings bindings);

// The lighting put on a console without one of its own before its lights go off.
hal::Lighting default_palette();

// The console back-end the worker creates at the first Connect, with the saved state it puts on
// the console that opens.
using BackendFactory =
    std::function<std::unique_ptr<hal::DeviceBackend>(std::optional<hal::SavedState> saved)>;

struct GoXlrWorkerOptions {
  const base::Clock* clock = nullptr;             // null: the real clock
  std::optional<std::filesystem::path> data_dir;  // absent: app_data_dir()
  // Whether the vendor driver's library is there; locate_driver_api by default.
  std::function<bool()> driver_api_found;
  // GoXlrBackend over the system's driver by default.
  BackendFactory make_backend;
  // Writes one event-log line, on the worker's log thread; append_event_log by default.
  std::function<void(std::string_view)> append_event_log;
  // Called on the worker thread after every turn (tests follow the worker with it).
  std::function<void()> after_turn;
};

// The body of "quorvel-goxlr". Ends after Shutdown (answered) or when every sender is gone.
void goxlr_worker_main(base::Receiver<GoXlrRequest> requests, std::shared_ptr<GoXlr::Shared> status,
                       base::Sender<SamplerCmd> sampler, std::shared_ptr<SamplerLights> lights,
                       GoXlrWorkerOptions options = {});

}  // namespace quorvel::studio
