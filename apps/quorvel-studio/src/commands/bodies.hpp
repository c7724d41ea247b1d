#pragma once
// The command bodies of the table (the dispatcher's own module; not a public header).
#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>

#include "quorvel/base/log.hpp"
#include "quorvel/studio/commands/dispatcher.hpp"

namespace quorvel::studio::commands::body {

#define QUORVEL_COMMAND_BODY(name) CommandAnswer name(CommandCall& call, const Args& args);

// Requests to the session without a reply.
QUORVEL_COMMAND_BODY(stop)
QUORVEL_COMMAND_BODY(set_gain)
QUORVEL_COMMAND_BODY(set_input_gain)
QUORVEL_COMMAND_BODY(set_muted)
QUORVEL_COMMAND_BODY(set_ai_focus)
QUORVEL_COMMAND_BODY(set_ai_focus_amount)
QUORVEL_COMMAND_BODY(set_bypass)
QUORVEL_COMMAND_BODY(remove_plugin)
QUORVEL_COMMAND_BODY(move_plugin)
QUORVEL_COMMAND_BODY(set_mix)
QUORVEL_COMMAND_BODY(set_mix_gain)
QUORVEL_COMMAND_BODY(set_monitor)
QUORVEL_COMMAND_BODY(set_mix_listen)
// Queries and utilities.
QUORVEL_COMMAND_BODY(status)
QUORVEL_COMMAND_BODY(devices)
QUORVEL_COMMAND_BODY(asio_channel)
QUORVEL_COMMAND_BODY(log_event)
QUORVEL_COMMAND_BODY(set_filters_folder)
QUORVEL_COMMAND_BODY(set_vst2_folder)
QUORVEL_COMMAND_BODY(open_filters_folder)
QUORVEL_COMMAND_BODY(open_vst2_folder)
// Engine and rack commands with replies.
QUORVEL_COMMAND_BODY(start)
QUORVEL_COMMAND_BODY(asio_ready)
QUORVEL_COMMAND_BODY(add_plugin)
QUORVEL_COMMAND_BODY(open_editor)
QUORVEL_COMMAND_BODY(filter_params)
QUORVEL_COMMAND_BODY(set_quick)
QUORVEL_COMMAND_BODY(scan_plugins)
// Application and device commands.
QUORVEL_COMMAND_BODY(app_info)
QUORVEL_COMMAND_BODY(filters)
QUORVEL_COMMAND_BODY(plugin_count)
QUORVEL_COMMAND_BODY(device_photo)
QUORVEL_COMMAND_BODY(open_licenses)
QUORVEL_COMMAND_BODY(open_backup_folder)
QUORVEL_COMMAND_BODY(autostart_get)
QUORVEL_COMMAND_BODY(autostart_set)
QUORVEL_COMMAND_BODY(lights_off_get)
QUORVEL_COMMAND_BODY(lights_off_set)
// Application audio.
QUORVEL_COMMAND_BODY(audio_apps)
QUORVEL_COMMAND_BODY(app_icons)
QUORVEL_COMMAND_BODY(set_app_output)
// The sampler.
QUORVEL_COMMAND_BODY(sampler_status)
QUORVEL_COMMAND_BODY(sampler_pad)
QUORVEL_COMMAND_BODY(sampler_bank)
QUORVEL_COMMAND_BODY(sampler_stop_all)
QUORVEL_COMMAND_BODY(sampler_assign)
QUORVEL_COMMAND_BODY(sampler_set_output)
QUORVEL_COMMAND_BODY(sampler_set_volume)
QUORVEL_COMMAND_BODY(open_sounds_folder)
// Backups.
QUORVEL_COMMAND_BODY(backup_now)
QUORVEL_COMMAND_BODY(backup_info)
QUORVEL_COMMAND_BODY(restore_backup)
QUORVEL_COMMAND_BODY(sealed_save)
QUORVEL_COMMAND_BODY(sealed_open)
// The console.
QUORVEL_COMMAND_BODY(goxlr_status)
QUORVEL_COMMAND_BODY(goxlr_connect)
QUORVEL_COMMAND_BODY(goxlr_exec)
QUORVEL_COMMAND_BODY(goxlr_set_bindings)
QUORVEL_COMMAND_BODY(goxlr_driver)
QUORVEL_COMMAND_BODY(install_goxlr_driver)
// The cloud service.
QUORVEL_COMMAND_BODY(vesko_filters)
QUORVEL_COMMAND_BODY(vesko_news)
QUORVEL_COMMAND_BODY(support_send)
QUORVEL_COMMAND_BODY(support_list)
QUORVEL_COMMAND_BODY(publisher_pair)
QUORVEL_COMMAND_BODY(publisher_send)
// Updates.
QUORVEL_COMMAND_BODY(update_check)
QUORVEL_COMMAND_BODY(update_install)
// Cloud filters on the rack.
QUORVEL_COMMAND_BODY(cloud_status)
QUORVEL_COMMAND_BODY(vesko_filters_fetch)
QUORVEL_COMMAND_BODY(vesko_filter_apply)
QUORVEL_COMMAND_BODY(vesko_filter_undo)

#undef QUORVEL_COMMAND_BODY

// Folder paths as page text (characters without a Unicode form as U+FFFD).
std::string path_text(const std::filesystem::path& path);
// Whether `path` names an existing folder, links followed; any error counts as no.
bool is_existing_folder(const std::filesystem::path& path);

// Runs `job` on a blocking thread and answers the page with its result; a job that throws is
// answered with "<command> failed: <reason>" (logged under `log_target`), a job the pool refuses
// with the closing text.
template <class Job>
CommandAnswer answer_from_job(CommandCall& call, std::string_view log_target, Job job) {
  auto respond = call.take_responder();
  auto fallback = respond;
  const bool posted = call.services->post_blocking(
      [command = std::string(call.command), target = std::string(log_target), job = std::move(job),
       respond = std::move(respond)]() mutable {
        CommandAnswer answer;
        try {
          answer = job();
        } catch (const std::exception& e) {
          base::log::error(target, "{} failed: {}", command, e.what());
          answer = std::unexpected(fmt::format("{} failed: {}", command, e.what()));
        } catch (...) {
          answer = std::unexpected(fmt::format("{} failed", command));
        }
        respond(std::move(answer));
      });
  if (!posted) fallback(std::unexpected(session_closing_text()));
  return std::string("null");
}

}  // namespace quorvel::studio::commands::body
