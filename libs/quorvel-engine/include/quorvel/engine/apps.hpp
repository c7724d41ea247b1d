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

}  // namespace quorvel::engine
