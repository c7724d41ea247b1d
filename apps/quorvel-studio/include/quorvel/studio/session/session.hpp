#pragma once
// The session's managed state and its thread "quorvel-session", the single owner of the stored
// rack, the running audio graph, the plug-in instances and their editor windows.
//
// Everything reaches the thread as one `SessionCommand` pushed through `Session::send`; requests
// that need an answer carry a one-shot reply and their callers wait with a fixed deadline.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorvel/base/channel.hpp"
#include "quorvel/base/clock.hpp"
#include "quorvel/base/reply.hpp"
#include "quorvel/studio/core/worker_handle.hpp"
#include "quorvel/studio/records/rack.hpp"
#include "quorvel/studio/records/session_status.hpp"
namespace quorvel::studio {

class SessionServices;  // session/graph.hpp

// Nothing on success, else the error text.
using SessionOutcome = std::expected<void, std::string>;

struct SessionCommand {
  struct Start {
    base::ReplySender<SessionOutcome> reply;
    std::string input;
    std::string output;
    float gain_db = 0.0f;
    float input_gain_db = 0.0f;
    bool muted = false;
  };
  struct Stop {};
  struct SetGain {
    float db = 0.0f;
  };
  struct SetInputGain {
    float db = 0.0f;
  };
  struct SetMuted {
    bool muted = false;
  };
  struct SetFocus {
    bool on = false;
  };
  struct SetFocusAmount {
    float amount = 0.0f;
  };
  struct SetBypass {
    std::optional<std::string> mix;
    std::uint64_t index = 0;
    bool bypass = false;
  };
  struct OpenEditor {
    base::ReplySender<SessionOutcome> reply;
    std::optional<std::string> input;
    std::optional<std::string> mix;
    std::uint64_t index = 0;
  };
  struct AddPlugin {
    base::ReplySender<SessionOutcome> reply;
    RackSlot slot;
    std::optional<std::string> mix;
  };
  struct RemovePlugin {
    std::optional<std::string> mix;
    std::uint64_t index = 0;
  };
  struct SetMix {
    std::string ch;
    std::string output;
    bool to_mic = false;
  };
  struct SetMixGain {
    std::string ch;
    float db = 0.0f;
    bool muted = false;
  };
  struct MovePlugin {
    std::uint64_t index = 0;
    std::int32_t delta = 0;
  };
  struct FilterParams {
    base::ReplySender<std::expected<std::vector<Quick>, std::string>> reply;
    std::optional<std::string> mix;
    std::uint64_t index = 0;
  };
  struct SetQuick {
    base::ReplySender<std::expected<Quick, std::string>> reply;
    std::optional<std::string> mix;
    std::uint64_t index = 0;
    double value = 0.0;
    std::uint32_t id = 0;
  };
  struct SetMonitor {
    std::optional<std::string> device;
    float db = 0.0f;
  };
  struct SetMixListen {
    std::optional<std::string> device;
    float db = 0.0f;
  };
  struct GetRack {
    base::ReplySender<StudioRack> reply;
  };
  struct ReplaceRack {
    base::ReplySender<SessionOutcome> reply;
    StudioRack rack;
  };
  struct Shutdown {
    base::ReplySender<void> reply;
  };

  // The 21 requests, in this order.
  std::variant<Start, Stop, SetGain, SetInputGain, SetMuted, SetFocus, SetFocusAmount, SetBypass,
               OpenEditor, AddPlugin, RemovePlugin, SetMix, SetMixGain, MovePlugin, FilterParams,
               SetQuick, SetMonitor, SetMixListen, GetRack, ReplaceRack, Shutdown>
      value;
};

// Deadlines and texts of the requests with a reply.
namespace session_wait {
inline constexpr std::chrono::seconds start{60};
inline constexpr std::chrono::seconds add_plugin{60};
inline constexpr std::chrono::seconds open_editor{20};
inline constexpr std::chrono::seconds filter_params{20};
inline constexpr std::chrono::seconds set_quick{20};
inline constexpr std::chrono::seconds get_rack{20};
inline constexpr std::chrono::seconds replace_rack{60};
inline constexpr std::chrono::seconds shutdown{5};
}  // namespace session_wait

inline constexpr const char* engine_no_response_text = "the engine did not respond";
inline constexpr const char* editor_no_response_text = "the plugin window did not open";
inline constexpr const char* rack_no_answer_text = "the audio engine did not answer";
inline constexpr const char* device_stopped_text =
    "An audio device stopped (unplugged or reconfigured).";

// The answer to requests that arrive after Shutdown: "<product> is closing".
std::string session_closing_text();

// The session's handle: the locked sender of the command queue and the published status.
class Session : public WorkerHandle<SessionStatus, SessionCommand> {
 public:
  using WorkerHandle::WorkerHandle;
  static constexpr std::chrono::milliseconds idle_wait{100};
  static constexpr std::chrono::milliseconds pump_wait{15};
  static constexpr std::chrono::milliseconds status_period{50};
  static constexpr std::chrono::milliseconds idle_refresh{250};
  static constexpr std::chrono::seconds edit_save_delay{2};

  // A copy of the live rack (GetRack, 20 s): "the audio engine did not answer" when the session
  // does not reply in time or is gone.
  std::expected<StudioRack, std::string> rack_snapshot(
      const base::Clock& clock = base::real_clock());
  // Replaces the live rack (ReplaceRack, `wait`): the session's own error text passed on
  // unchanged, or "the audio engine did not answer".
  SessionOutcome replace_rack(StudioRack rack, const base::Clock& clock = base::real_clock(),
                              std::chrono::seconds wait = session_wait::replace_rack);

  // Sends a request built around a fresh reply sender and waits up to `wait` for its answer;
  // `failure` when the wait ends without one.
  template <class T, class Make>
  std::expected<T, std::string> request(Make make, std::chrono::seconds wait,
                                        const std::string& failure, const base::Clock& clock);
};

template <class T, class Make>
std::expected<T, std::string> Session::request(Make make, std::chrono::seconds wait,
                                               const std::string& failure,
                                               const base::Clock& clock) {
  auto [reply, answer] = base::make_reply<T>();
  send(SessionCommand{make(std::move(reply))});
  auto got = answer.wait_for(wait, clock);
  if (!got) return std::unexpected(failure);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*got);
  }
}

// What the session thread runs with besides its queue and status.
struct SessionRuntime {
  std::shared_ptr<SessionServices> services;  // null: make_session_services()
  const base::Clock* clock = &base::real_clock();
};

// The body of "quorvel-session": returns when its queue is closed.
void run_session_thread(base::Receiver<SessionCommand> commands,
                        std::shared_ptr<Session::Shared> shared, SessionRuntime runtime = {});

}  // namespace quorvel::studio
