// The page's update commands: the check against the signed feed, and the download with progress
// events, verification and install.
#include "quorvel/studio/commands/update_commands.hpp"

#include <fmt/format.h>

#include "bodies.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/base/reply.hpp"
#include "quorvel/studio/cloud/client.hpp"
#include "quorvel/studio/commands/dispatcher.hpp"
#include "quorvel/studio/crypto/digest.hpp"
#include "quorvel/studio/shell/lifecycle.hpp"

namespace json = quorvel::base::json;

namespace quorvel::studio::commands {

// Maps a device to a bucket from 0 to 99. The bucket depends only on the id, so a device keeps the
// same one on every check. A device whose id cannot be read gets 99, the highest bucket.
std::uint32_t rollout_bucket(const std::expected<std::string, std::string>& device_id) {
  if (!device_id) return 99;
  const auto digest = crypto::sha256("release" + *device_id);
  // The first four digest bytes are read as one big-endian number. Each is widened before its
  // shift, because a byte of 0x80 or more shifted left by 24 would not fit in an int. Bytes 00 00
  // 01 2C give 300, so bucket 0.
  const std::uint32_t first = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                              (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  return first % 100;
}

// The callbacks keep a reference to the application, which must therefore outlive the returned
// services.
UpdateServices app_update_services(shell::App& app) {
  UpdateServices s;
  s.settings = app.context().updater;
  s.version = app.context().version;
  // The web views belong to the main thread: each event is handed over there, and the download
  // waits until it was (or the loop is gone).
  s.emit = [&app](std::string_view event, std::string_view payload) {
    auto [reply, answer] = base::make_reply<void>();
    auto sender = std::make_shared<base::ReplySender<void>>(std::move(reply));
    // The task owns copies of both texts, since the views passed in belong to the caller.
    app.host().post([&app, e = std::string(event), p = std::string(payload), sender] {
      app.emit(e, p);
      sender->send();
    });
    // Leaves the posted task as the sole holder of the sender: if the task is dropped without
    // running, the sender goes with it and the wait below ends. A copy kept here would make that
    // wait endless.
    sender.reset();
    (void)answer.wait();
  };
  s.shutdown_workers = [&app] { updater_before_exit(app); };
  s.restart_workers = [&app] { updater_start_failed(app); };
  s.restart = [] { shell::restart_application(); };
  s.log_info = [](std::string_view line) { base::log::info("quorvel_studio", "{}", line); };
  s.platform = [](const platform::HttpOptions& http) {
    return shell::system_updater_platform(http);
  };
  return s;
}

// Has three outcomes: an updater, an empty optional when updates are not configured, or an error
// text when the updater cannot be built.
std::expected<std::optional<shell::Updater>, std::string> build_updater(
    const CommandServices& services) {
  // Without the application's view there are no updater settings.
  if (!services.update) return std::optional<shell::Updater>();
  const UpdateServices& u = *services.update;
  // A fresh client for the device id (the firmware is read anew) and the HTTPS settings.
  const cloud::CloudClient client = services.cloud_client();
  shell::UpdaterBuilder builder(u.settings, u.version, u.platform(client.http_options()));
  builder.header(std::string(rollout_header), std::to_string(rollout_bucket(client.device_id)));
  builder.on_before_exit(u.shutdown_workers);
  builder.on_start_failed(u.restart_workers);
  auto built = builder.build();
  if (!built) {
    // Settings without endpoints count as not configured, not as a failure.
    if (built.error().no_endpoints) return std::optional<shell::Updater>();
    return std::unexpected(std::move(built.error().text));
  }
  return std::optional<shell::Updater>(std::move(*built));
}

namespace body {
namespace {

void append_text_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text)
    json::append_escaped(out, *text);
  else
    out += "null";
}

}  // namespace

// Every successful answer carries the same five keys, with null for what is unknown; failures
// travel as error text.
CommandAnswer update_check(CommandCall& call) {
  auto updater = build_updater(*call.services);
  if (!updater) return std::unexpected(std::move(updater.error()));
  if (!*updater)
    return R"({"configured":false,"available":false,"version":null,"notes":null,"date":null})";
  auto release = (*updater)->check();
  if (!release) return std::unexpected(std::move(release.error()));
  if (!*release)
    return R"({"configured":true,"available":false,"version":null,"notes":null,"date":null})";
  std::string out = R"({"configured":true,"available":true,"version":)";
  // The escaping call writes the surrounding quotes too, so none are added here.
  json::append_escaped(out, (*release)->version);
  out += R"(,"notes":)";
  append_text_or_null(out, (*release)->notes);
  out += R"(,"date":)";
  append_text_or_null(out, (*release)->date);
  out += "}";
  return out;
}

// Checks the feed again instead of relying on an earlier update_check. Each failed step returns
// before the next begins, so only a file that passed the download step is installed.
CommandAnswer update_install(CommandCall& call) {
  auto updater = build_updater(*call.services);
  if (!updater) return std::unexpected(std::move(updater.error()));
  if (!*updater) return std::unexpected(std::string(updates_not_set_up_text));
  // Not null here: build_updater gives an empty optional when these services are absent.
  const UpdateServices& u = *call.services->update;
  auto release = (*updater)->check();
  if (!release) return std::unexpected(std::move(release.error()));
  if (!*release) return std::unexpected(std::string(no_newer_version_text));
  u.log_info(fmt::format("update: downloading {}", (*release)->version));
  std::uint64_t received = 0;
  auto file =
      (*updater)->download(**release, [&](std::size_t piece, std::optional<std::uint64_t> total) {
        // The callback gets the size of each piece, while the page gets the running sum: two
        // pieces of 4096 out of 10000 send [4096,10000], then [8192,10000].
        received += piece;
        u.emit("update-progress", total ? fmt::format("[{},{}]", received, *total)
                                        : fmt::format("[{},null]", received));
      });
  if (!file) return std::unexpected(std::move(file.error()));
  u.log_info("update: downloaded and verified");
  if (auto installed = (*updater)->install(*file); !installed)
    return std::unexpected(std::move(installed.error()));
  // The install step ends the process; should it come back, the application starts again.
  u.restart();
  return std::string("null");
}

}  // namespace body
}  // namespace quorvel::studio::commands
