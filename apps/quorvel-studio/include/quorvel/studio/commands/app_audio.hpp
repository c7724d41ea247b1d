#pragma once
// The page's application audio commands: `audio_apps` (the applications playing audio),
// `set_app_output` (move an application's processes to an output, or release them) and
// `app_icons` (one PNG data URL per executable). Each takes the arguments the dispatcher has read
// and answers the reply's JSON text or the text the call is rejected with. They block (COM, the
// shell) and run in the dispatcher's command tasks; calls may overlap.
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quorvel/base/json_fwd.hpp"
#include "quorvel/engine/apps.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/studio/commands/args.hpp"
#include "quorvel/studio/icons/icons.hpp"

namespace quorvel::engine {
// The reply form of one application: name, exe, pids, playing_on, chosen (null when absent).
const base::json::Record& json_record(const AudioApp*);
}  // namespace quorvel::engine

namespace quorvel::studio::commands {

// The work behind the commands (the engine and the icon extraction; tests give their own).
struct AppAudioServices {
  std::function<std::expected<std::vector<engine::AudioApp>, engine::EngineError>()> list_apps;
  std::function<std::expected<engine::EndpointInfo, engine::EngineError>(engine::Direction,
                                                                         std::string_view)>
      find_endpoint;
  std::function<std::expected<void, engine::EngineError>(std::span<const std::uint32_t>,
                                                         std::optional<std::string_view>)>
      set_endpoint;
  std::function<icons::IconMap(std::span<const std::string>)> extract_icons;
};

AppAudioServices default_app_audio_services();

class AppAudioCommands {
 public:
  explicit AppAudioCommands(AppAudioServices services = default_app_audio_services());

  CommandAnswer audio_apps();
  CommandAnswer set_app_output(std::span<const std::uint32_t> pids,
                               const std::optional<std::string>& output);
  CommandAnswer app_icons(std::span<const std::string> exes);

 private:
  AppAudioServices services_;
  // The process ids of the latest application list: `set_app_output` acts on no other process.
  std::mutex listed_mutex_;
  std::unordered_set<std::uint32_t> listed_pids_;
};

}  // namespace quorvel::studio::commands
