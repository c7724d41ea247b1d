#pragma once
// What the command bodies reach outside the commands module, each as one function or object.
// The types of the answers are only named here; a body includes the header of what it uses.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/clock.hpp"
#include "quorvel/base/task_pool.hpp"
#include "quorvel/studio/commands/confirm.hpp"
#include "quorvel/studio/commands/driver_installer.hpp"
#include "quorvel/studio/crypto/random.hpp"
#include "quorvel/studio/platform/launcher.hpp"

namespace quorvel::engine {
struct EndpointInfo;
class EngineError;
}  // namespace quorvel::engine
namespace quorvel::rack {
struct ScanSummary;
}
namespace quorvel::studio {
struct InstalledPlugin;
struct PluginDownloads;
}  // namespace quorvel::studio
namespace quorvel::studio::cloud {
class CloudClient;
}
namespace quorvel::studio::shell {
class RunKey;
}

namespace quorvel::studio::commands {

class AppAudioCommands;  // app_audio.hpp
struct UpdateServices;   // update_commands.hpp

// Everything the command bodies reach outside the commands module.
struct CommandServices {
  const base::Clock* clock = &base::real_clock();
  // Runs a command task; false when it was refused (the task is then destroyed).
  std::function<bool(base::TaskPool::Task)> post_task;
  // Runs a blocking job on the pool's blocking threads; false when it was refused.
  std::function<bool(base::TaskPool::Task)> post_blocking;
  std::shared_ptr<platform::Launcher> launcher;
  platform::ResourceResolver resolve_resource;
  std::function<std::expected<std::vector<engine::EndpointInfo>, engine::EngineError>()>
      list_endpoints;
  // Whether the console's ASIO driver loads and answers (blocks).
  std::function<bool()> goxlr_asio_ready;
  std::function<std::expected<rack::ScanSummary, std::string>(bool rescan)> scan_plugins;
  std::function<std::vector<InstalledPlugin>()> installed_plugins;
  // The per-user Run key; `create` makes it when it does not exist.
  std::function<std::expected<std::unique_ptr<shell::RunKey>, std::int32_t>(bool create)>
      open_run_key;
  std::function<std::optional<std::string>()> executable_path;
  std::function<void(std::string_view)> append_event_log;
  std::shared_ptr<AppAudioCommands> app_audio;
  // A yes/no question in a native dialog, from a command task (blocks until answered).
  ConfirmDialog confirm;
  // A fresh client of the cloud service for each call (CloudClient::make).
  std::function<cloud::CloudClient()> cloud_client;
  // Where and how the service's plug-in files are installed (PluginDownloads::standard).
  std::function<PluginDownloads()> plugin_downloads;
  // The user's documents folder, for the EQ preset (documents_folder).
  std::function<std::optional<std::filesystem::path>()> documents_folder;
  // The system's random source (the support nonce).
  crypto::RandomSource random;
  // The console driver's package and its installer.
  DriverServices driver;
  // The update commands' view of the application (set from the application at the first call).
  std::shared_ptr<UpdateServices> update;
};

// The services of the program, over the given pool.
CommandServices default_command_services(std::shared_ptr<base::TaskPool> pool);

}  // namespace quorvel::studio::commands
