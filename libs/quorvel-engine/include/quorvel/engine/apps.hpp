#pragma once
// Per-application output routing: the applications that have audio sessions on the active render
// endpoints, grouped by executable, with the endpoints they play on and the endpoint the system
// keeps for them; and setting or clearing that kept endpoint for a list of processes.
//
// Both operations block (session enumeration, process queries, the audio policy class) and are
// meant for a worker thread. They join the multithreaded COM apartment for the call.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/engine/error.hpp"

namespace quorvel::engine {

// One application with audio sessions.
struct AudioApp {
  std::string name;                     // display name (known programs) or the executable's stem
  std::string exe;                      // full image path as first seen
  std::vector<std::uint32_t> pids;      // processes with a session, each once, in the order found
  std::vector<std::string> playing_on;  // render endpoints carrying a session, each once
  std::optional<std::string> chosen;    // endpoint the system keeps for the first process
  bool operator==(const AudioApp&) const = default;
};

// The display name of an executable path: the name of a known program (looked up by the file
// stem in ASCII lower case), else the stem as written.
std::string app_display_name(std::string_view exe_path);

// "\\?\SWD#MMDEVAPI#<id>#{e6327cad-dcec-4949-ae8a-991e976a79d2}": how the audio policy class names
// a render endpoint.
std::string policy_device_string(std::string_view endpoint_id);

// The endpoint id inside a device string of the audio policy class: the text after "MMDEVAPI#" up
// to the next "#" (or the end); none when "MMDEVAPI#" is absent.
std::optional<std::string> endpoint_id_from_policy_string(std::string_view device);

// The applications playing on the active render endpoints, sorted by display name (ASCII case
// folded; equal names keep the order of their lower-cased paths). This program's own process and
// the system sounds session are left out, as are expired sessions.
std::expected<std::vector<AudioApp>, EngineError> list_audio_apps();

// Sends every process to the endpoint `endpoint_id` (both the console and the multimedia role),
// or with no id clears their kept endpoint so that they follow the default device again. The
// first failing call ends the operation with `Os`; processes before it keep their change.
std::expected<void, EngineError> set_app_endpoint(std::span<const std::uint32_t> pids,
                                                  std::optional<std::string_view> endpoint_id);

#ifndef _WIN32
// The simulated running applications of the Linux build, reached by tests through this handle.
// Sessions live on endpoints of the simulated device set (by endpoint id).
namespace sim_apps {

struct SimSession {
  std::string endpoint_id;
  std::uint32_t pid = 0;
  std::u16string image;        // full image name; empty: the process query fails
  std::int32_t state = 1;      // 0 inactive, 1 active, 2 expired
  bool system_sounds = false;  // the system sounds session
  bool extended = true;        // false: no IAudioSessionControl2
  bool own_process = false;    // the session belongs to this program (pid is replaced by ours)
  bool operator==(const SimSession&) const = default;
};

// Which calls of the simulation fail.
struct SimFaults {
  bool session_manager = false;   // activating the session manager fails (every endpoint)
  bool factory_current = false;   // the policy class refuses the current interface id
  bool factory_legacy = false;    // ... and the older one
  std::int32_t set_fail_at = -1;  // the set call with this index (from 0) fails
  std::int32_t set_fail_hresult = static_cast<std::int32_t>(0x80070005);
};

// A policy set call as the simulation received it.
struct SetCall {
  std::uint32_t pid = 0;
  std::int32_t flow = 0;
  std::int32_t role = 0;
  std::optional<std::string> device;  // none: cleared
  bool operator==(const SetCall&) const = default;
};

// The built-in set, on the endpoints of the built-in simulated device set: three processes of one
// browser (two endpoints), a chat program, the system sounds session, an expired session and a
// session of this program.
std::vector<SimSession> default_sessions();

// Replaces the sessions; clears faults, kept endpoints and recorded calls.
void reset(std::vector<SimSession> sessions = default_sessions());
void set_faults(SimFaults faults);
// What the policy class keeps for (pid, role); role 0 console, 1 multimedia.
std::optional<std::string> kept_device(std::uint32_t pid, std::int32_t role);
std::vector<SetCall> set_calls();
// Calls of the factory's activation so far, as interface numbers (0 current, 1 older).
std::vector<int> activation_calls();

}  // namespace sim_apps
#endif

}  // namespace quorvel::engine
