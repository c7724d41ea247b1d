#pragma once
// The handle of the simulated running applications (Linux builds): tests set the sessions and
// faults and read back what the engine asked of the audio policy. The simulation behind
// list_audio_apps and set_app_endpoint (apps_sim.cpp) implements it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::engine {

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
