#pragma once
// The page's application audio commands: `audio_apps` (the applications playing audio),
// `set_app_output` (move an application's processes to an output, or release them) and
// `app_icons` (one PNG data URL per executable). Each takes the call's parsed arguments and answers
// the reply's JSON text or the text the call is rejected with. They block (COM, the shell) and are
// run by the command dispatcher on its pool of blocking threads; calls may overlap.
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

#include "quorvel/base/json.hpp"
#include "quorvel/engine/apps.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/studio/icons/icons.hpp"

namespace quorvel::engine {
// The reply form of one application: name, exe, pids, playing_on, chosen (null when absent).
const base::json::Record& json_record(const AudioApp*);
}  // namespace quorvel::engine

namespace quorvel::studio::commands {

// JSON text of the reply, or the rejection text.
using CommandAnswer = std::expected<std::string, std::string>;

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

// The text of an argument error: "invalid args `{key}` for command `{command}`: {message}".
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view message);

class AppAudioCommands {
 public:
  explicit AppAudioCommands(AppAudioServices services = default_app_audio_services());

  CommandAnswer audio_apps(const base::json::Value& args);
  CommandAnswer set_app_output(const base::json::Value& args);
  CommandAnswer app_icons(const base::json::Value& args);

 private:
  AppAudioServices services_;
  // The process ids of the latest application list: `set_app_output` acts on no other process.
  std::mutex listed_mutex_;
  std::unordered_set<std::uint32_t> listed_pids_;
};

// The process's commands, over the engine and the process's icon cache.
AppAudioCommands& app_audio_commands();

// The dispatcher's entry points (on app_audio_commands()).
CommandAnswer audio_apps(const base::json::Value& args);
CommandAnswer set_app_output(const base::json::Value& args);
CommandAnswer app_icons(const base::json::Value& args);

}  // namespace quorvel::studio::commands
