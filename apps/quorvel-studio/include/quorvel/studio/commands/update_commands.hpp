#pragma once
// The two update commands' own part: the roll-out bucket sent to the feed, the updater they build
// (with the bucket header and the workers' stop as its exit hook) and what they reach of the
// application.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/studio/platform/http.hpp"
#include "quorvel/studio/shell/context.hpp"
#include "quorvel/studio/shell/updater.hpp"

namespace quorvel::studio::shell {
class App;
}

namespace quorvel::studio::commands {

struct CommandServices;

inline constexpr std::string_view rollout_header = "x-vesko-bucket";
inline constexpr std::string_view updates_not_set_up_text =
    "online updates are not set up in this build";
inline constexpr std::string_view no_newer_version_text = "no newer version is available";

// The bucket (0 to 99) of a device id: the first four bytes of SHA-256 of "release" and the id,
// read big-endian, modulo 100; 99 when there is no id.
std::uint32_t rollout_bucket(const std::expected<std::string, std::string>& device_id);

// What the update commands reach of the application.
struct UpdateServices {
  std::optional<shell::UpdaterSettings> settings;  // none: no feed in this build
  shell::Version version;                          // the running version
  // An event to every web view.
  std::function<void(std::string_view event, std::string_view payload_json)> emit;
  // Stops the worker threads as at exit (the updater's exit hook).
  std::function<void()> shutdown_workers;
  // Starts the worker threads again when the installer could not be started after them.
  std::function<void()> restart_workers;
  // Starts the application again; does not return.
  std::function<void()> restart;
  // Information lines of the diagnostic log.
  std::function<void(std::string_view line)> log_info;
  // The updater's platform, over the HTTPS settings of the cloud client.
  std::function<shell::UpdaterPlatform(const platform::HttpOptions&)> platform;
};

// The application's: its context's updater settings and version, its events, its workers.
UpdateServices app_update_services(shell::App& app);

// An updater with the roll-out header and the exit hook; none when the build has no feed; the
// updater's text for any other failure.
std::expected<std::optional<shell::Updater>, std::string> build_updater(
    const CommandServices& services);

}  // namespace quorvel::studio::commands
