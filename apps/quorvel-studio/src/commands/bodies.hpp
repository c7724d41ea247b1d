/*
 * Declares the functions behind the page's commands, plus two helpers they share. A command takes
 * the call and at most one argument struct, and returns JSON text or an error text. The
 * dispatcher's table names each function as a template argument and deduces the struct from its
 * signature, so changing a signature changes what the page has to send. A body whose slow work
 * belongs on a blocking thread passes a job to answer_from_job, which takes over the reply.
 */
#pragma once
// The command bodies of the table (the dispatcher's own module; not a public header).
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "quorvel/studio/commands/command_args.hpp"
#include "quorvel/studio/commands/command_services.hpp"
#include "quorvel/studio/commands/command_table.hpp"

namespace quorvel::studio::commands::body {

// Requests to the session without a reply.
CommandAnswer stop(CommandCall& call);
// Its table row is not Async, so it runs inside the dispatcher's invoke; time spent in such a body
// holds up the caller.
CommandAnswer set_gain(CommandCall& call, const GainArgs& args);
CommandAnswer set_input_gain(CommandCall& call, const GainArgs& args);
CommandAnswer set_muted(CommandCall& call, const MutedArgs& args);
// OnArgs also serves autostart_set and lights_off_set, so a change to it reaches all three
// commands.
CommandAnswer set_ai_focus(CommandCall& call, const OnArgs& args);
CommandAnswer set_ai_focus_amount(CommandCall& call, const AmountArgs& args);
CommandAnswer set_bypass(CommandCall& call, const SetBypassArgs& args);
// Shares its argument struct with filter_params; a field added for one becomes an argument of the
// other.
CommandAnswer remove_plugin(CommandCall& call, const IndexMixArgs& args);
CommandAnswer move_plugin(CommandCall& call, const MovePluginArgs& args);
CommandAnswer set_mix(CommandCall& call, const SetMixArgs& args);
CommandAnswer set_mix_gain(CommandCall& call, const SetMixGainArgs& args);
CommandAnswer set_monitor(CommandCall& call, const DeviceDbArgs& args);
CommandAnswer set_mix_listen(CommandCall& call, const DeviceDbArgs& args);
// Queries and utilities.
CommandAnswer status(CommandCall& call);
// Its row names no state, so the dispatcher leaves session, sampler and console unset in the call.
// A body that starts to use one of them needs its row changed too.
CommandAnswer devices(CommandCall& call);
CommandAnswer asio_channel(CommandCall& call, const AsioChannelArgs& args);
CommandAnswer log_event(CommandCall& call, const LineArgs& args);
// PathArgs is shared with set_vst2_folder and restore_backup.
CommandAnswer set_filters_folder(CommandCall& call, const PathArgs& args);
CommandAnswer set_vst2_folder(CommandCall& call, const PathArgs& args);
CommandAnswer open_filters_folder(CommandCall& call);
CommandAnswer open_vst2_folder(CommandCall& call);
// Engine and rack commands with replies.
CommandAnswer start(CommandCall& call, const StartArgs& args);
// Needs the session, but its row sets neither a wait nor a timeout text, unlike the other session
// commands of this group.
CommandAnswer asio_ready(CommandCall& call);
CommandAnswer add_plugin(CommandCall& call, const AddPluginArgs& args);
// Its row carries the editor's own timeout text instead of the engine's.
CommandAnswer open_editor(CommandCall& call, const OpenEditorArgs& args);
CommandAnswer filter_params(CommandCall& call, const IndexMixArgs& args);
CommandAnswer set_quick(CommandCall& call, const SetQuickArgs& args);
// Runs as a task but needs no session, so it also works when none is registered.
CommandAnswer scan_plugins(CommandCall& call, const RescanArgs& args);
// Application and device commands.
CommandAnswer app_info(CommandCall& call);
CommandAnswer filters(CommandCall& call);
CommandAnswer plugin_count(CommandCall& call);
CommandAnswer device_photo(CommandCall& call, const IdArgs& args);
CommandAnswer open_licenses(CommandCall& call);
CommandAnswer open_backup_folder(CommandCall& call);
CommandAnswer autostart_get(CommandCall& call);
CommandAnswer autostart_set(CommandCall& call, const OnArgs& args);
CommandAnswer lights_off_get(CommandCall& call);
CommandAnswer lights_off_set(CommandCall& call, const OnArgs& args);
// Application audio.
CommandAnswer audio_apps(CommandCall& call);
CommandAnswer app_icons(CommandCall& call, const ExesArgs& args);
CommandAnswer set_app_output(CommandCall& call, const AppOutputArgs& args);
// The sampler.
CommandAnswer sampler_status(CommandCall& call);
CommandAnswer sampler_pad(CommandCall& call, const BankPadArgs& args);
CommandAnswer sampler_bank(CommandCall& call, const BankArgs& args);
CommandAnswer sampler_stop_all(CommandCall& call);
// The only sampler command that is posted as a task; the others run inside invoke.
CommandAnswer sampler_assign(CommandCall& call, const AssignArgs& args);
CommandAnswer sampler_set_output(CommandCall& call, const OutputNameArgs& args);
CommandAnswer sampler_set_volume(CommandCall& call, const DbArgs& args);
// Its row names no sampler state, so it is not refused when the sampler is absent.
CommandAnswer open_sounds_folder(CommandCall& call);
// Backups.
CommandAnswer backup_now(CommandCall& call, const BackupNowArgs& args);
// The one backup command that works without a session, as it takes no rack and replaces none.
CommandAnswer backup_info(CommandCall& call, const ExtraArgs& args);
CommandAnswer restore_backup(CommandCall& call, const PathArgs& args);
CommandAnswer sealed_save(CommandCall& call, const SealedSaveArgs& args);
CommandAnswer sealed_open(CommandCall& call, const SealedOpenArgs& args);
// The console.
CommandAnswer goxlr_status(CommandCall& call);
CommandAnswer goxlr_connect(CommandCall& call);
// Posted as a task, while the other commands that need the console state run inside invoke.
CommandAnswer goxlr_exec(CommandCall& call, const CmdArgs& args);
CommandAnswer goxlr_set_bindings(CommandCall& call, const BindingsArgs& args);
// Neither driver command needs the console state, so both can be called before a console is
// available.
CommandAnswer goxlr_driver(CommandCall& call);
CommandAnswer install_goxlr_driver(CommandCall& call);
// The cloud service.
CommandAnswer vesko_filters(CommandCall& call);
CommandAnswer vesko_news(CommandCall& call);
CommandAnswer support_send(CommandCall& call, const TextArgs& args);
CommandAnswer support_list(CommandCall& call);
CommandAnswer publisher_pair(CommandCall& call, const CodeArgs& args);
// The only command of this group that needs the session, because it publishes the current rack.
CommandAnswer publisher_send(CommandCall& call, const PublisherSendArgs& args);
// Updates.
CommandAnswer update_check(CommandCall& call);
CommandAnswer update_install(CommandCall& call);
// Cloud filters on the rack.
CommandAnswer cloud_status(CommandCall& call);
// The three filter commands from here on need the session; cloud_status does not.
CommandAnswer vesko_filters_fetch(CommandCall& call);
CommandAnswer vesko_filter_apply(CommandCall& call, const IdArgs& args);
CommandAnswer vesko_filter_undo(CommandCall& call);

// Whether `path` names an existing folder, links followed; any error counts as no.
bool is_existing_folder(const std::filesystem::path& path);

// Runs `job` on a blocking thread and answers the page with its result; a job that throws is
// answered with "<command> failed: <reason>" (logged under `log_target`), a job the pool refuses
// with the closing text.
CommandAnswer answer_from_job(CommandCall& call, std::string_view log_target,
                              std::move_only_function<CommandAnswer()> job);

}  // namespace quorvel::studio::commands::body
