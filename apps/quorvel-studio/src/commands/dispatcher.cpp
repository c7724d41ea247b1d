#include "quorvel/studio/commands/dispatcher.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>

#include "bodies.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/engine/asio_driver.hpp"
#include "quorvel/hal/driver_api.hpp"
#include "quorvel/studio/commands/update_commands.hpp"
#include "quorvel/studio/core/event_log.hpp"
#include "quorvel/studio/plugins/eq_preset.hpp"
#include "quorvel/studio/shell/lifecycle.hpp"

namespace quorvel::studio::commands {
namespace {

constexpr std::string_view log_target = "quorvel_studio::commands";

using T = ArgType;
using std::chrono::seconds;

// Argument lists, in reading order.
constexpr ArgSpec a_db[] = {{"db", T::Number}};
constexpr ArgSpec a_muted[] = {{"muted", T::Bool}};
constexpr ArgSpec a_on[] = {{"on", T::Bool}};
constexpr ArgSpec a_amount[] = {{"amount", T::Number}};
constexpr ArgSpec a_set_bypass[] = {
    {"index", T::Unsigned}, {"bypass", T::Bool}, {"mix", T::TextOrNull}};
constexpr ArgSpec a_index_mix[] = {{"index", T::Unsigned}, {"mix", T::TextOrNull}};
constexpr ArgSpec a_move_plugin[] = {{"index", T::Unsigned}, {"delta", T::I32}};
constexpr ArgSpec a_set_mix[] = {
    {"ch", T::Text}, {"output", T::Text, max_device_name_bytes}, {"toMic", T::Bool}};
constexpr ArgSpec a_set_mix_gain[] = {{"ch", T::Text}, {"db", T::Number}, {"muted", T::Bool}};
constexpr ArgSpec a_device_db[] = {{"device", T::TextOrNull, max_device_name_bytes},
                                   {"db", T::Number}};
constexpr ArgSpec a_asio_channel[] = {{"name", T::Text}, {"output", T::Bool}};
constexpr ArgSpec a_line[] = {{"line", T::Text}};
constexpr ArgSpec a_path[] = {{"path", T::Text}};
constexpr ArgSpec a_start[] = {{"input", T::Text, max_device_name_bytes},
                               {"output", T::Text, max_device_name_bytes},
                               {"gainDb", T::Number},
                               {"inputGainDb", T::Number},
                               {"muted", T::Bool}};
constexpr ArgSpec a_add_plugin[] = {{"path", T::Text},
                                    {"cid", T::Text},
                                    {"name", T::Text},
                                    {"vendor", T::Text},
                                    {"mix", T::TextOrNull}};
constexpr ArgSpec a_open_editor[] = {
    {"index", T::Unsigned}, {"input", T::TextOrNull}, {"mix", T::TextOrNull}};
constexpr ArgSpec a_set_quick[] = {
    {"index", T::Unsigned}, {"id", T::U32}, {"value", T::Number64}, {"mix", T::TextOrNull}};
constexpr ArgSpec a_rescan[] = {{"rescan", T::Bool}};
constexpr ArgSpec a_id[] = {{"id", T::Text}};
constexpr ArgSpec a_bank_pad[] = {{"bank", T::Unsigned}, {"pad", T::Unsigned}};
constexpr ArgSpec a_bank[] = {{"bank", T::Unsigned}};
constexpr ArgSpec a_assign[] = {
    {"bank", T::Unsigned}, {"pad", T::Unsigned}, {"path", T::TextOrNull}};
constexpr ArgSpec a_output_name[] = {{"name", T::Text, max_device_name_bytes}};
constexpr ArgSpec a_cmd[] = {{"cmd", T::AnyJson}};
constexpr ArgSpec a_bindings[] = {{"bindings", T::AnyJson}};
constexpr ArgSpec a_exes[] = {{"exes", T::TextList}};
constexpr ArgSpec a_app_output[] = {{"pids", T::U32List},
                                    {"output", T::TextOrNull, max_device_name_bytes}};
constexpr ArgSpec a_backup_now[] = {{"dir", T::TextOrNull}, {"ui", T::AnyJson}};
constexpr ArgSpec a_extra[] = {{"extra", T::TextOrNull}};
constexpr ArgSpec a_sealed_save[] = {{"path", T::Text}, {"password", T::Text}, {"ui", T::AnyJson}};
constexpr ArgSpec a_sealed_open[] = {{"path", T::Text}, {"password", T::Text}};
constexpr ArgSpec a_text[] = {{"text", T::Text}};
constexpr ArgSpec a_code[] = {{"code", T::Text}};
constexpr ArgSpec a_publisher_send[] = {{"name", T::Text}, {"description", T::Text}};

constexpr std::span<const ArgSpec> none{};

constexpr Kind I = Kind::Inline;
constexpr Kind S = Kind::Sync;
constexpr Kind A = Kind::Async;
constexpr StateParam no = StateParam::None;
constexpr StateParam ses = StateParam::Session;
constexpr StateParam smp = StateParam::Sampler;
constexpr StateParam gx = StateParam::GoXlr;

constexpr std::string_view engine_text = engine_no_response_text;
constexpr std::string_view editor_text = editor_no_response_text;

const std::array<CommandSpec, 72> table{{
    // Requests to the session without a reply.
    {"stop", I, ses, none, {}, engine_text, body::stop},
    {"set_gain", I, ses, a_db, {}, engine_text, body::set_gain},
    {"set_input_gain", S, ses, a_db, {}, engine_text, body::set_input_gain},
    {"set_muted", I, ses, a_muted, {}, engine_text, body::set_muted},
    {"set_ai_focus", S, ses, a_on, {}, engine_text, body::set_ai_focus},
    {"set_ai_focus_amount", S, ses, a_amount, {}, engine_text, body::set_ai_focus_amount},
    {"set_bypass", S, ses, a_set_bypass, {}, engine_text, body::set_bypass},
    {"remove_plugin", I, ses, a_index_mix, {}, engine_text, body::remove_plugin},
    {"move_plugin", I, ses, a_move_plugin, {}, engine_text, body::move_plugin},
    {"set_mix", S, ses, a_set_mix, {}, engine_text, body::set_mix},
    {"set_mix_gain", S, ses, a_set_mix_gain, {}, engine_text, body::set_mix_gain},
    {"set_monitor", S, ses, a_device_db, {}, engine_text, body::set_monitor},
    {"set_mix_listen", I, ses, a_device_db, {}, engine_text, body::set_mix_listen},
    // Queries and utilities.
    {"status", I, ses, none, {}, {}, body::status},
    {"devices", I, no, none, {}, {}, body::devices},
    {"asio_channel", I, no, a_asio_channel, {}, {}, body::asio_channel},
    {"log_event", I, no, a_line, {}, {}, body::log_event},
    {"set_filters_folder", I, no, a_path, {}, {}, body::set_filters_folder},
    {"set_vst2_folder", I, no, a_path, {}, {}, body::set_vst2_folder},
    {"open_filters_folder", I, no, none, {}, {}, body::open_filters_folder},
    {"open_vst2_folder", I, no, none, {}, {}, body::open_vst2_folder},
    // Engine and rack commands with replies.
    {"start", A, ses, a_start, session_wait::start, engine_text, body::start},
    {"asio_ready", A, ses, none, {}, {}, body::asio_ready},
    {"add_plugin", A, ses, a_add_plugin, session_wait::add_plugin, engine_text, body::add_plugin},
    {"open_editor", A, ses, a_open_editor, session_wait::open_editor, editor_text,
     body::open_editor},
    {"filter_params", A, ses, a_index_mix, session_wait::filter_params, engine_text,
     body::filter_params},
    {"set_quick", A, ses, a_set_quick, session_wait::set_quick, engine_text, body::set_quick},
    {"scan_plugins", A, no, a_rescan, {}, {}, body::scan_plugins},
    // Application and device commands.
    {"app_info", S, no, none, {}, {}, body::app_info},
    {"filters", S, no, none, {}, {}, body::filters},
    {"plugin_count", S, no, none, {}, {}, body::plugin_count},
    {"device_photo", S, no, a_id, {}, {}, body::device_photo},
    {"open_licenses", S, no, none, {}, {}, body::open_licenses},
    {"open_backup_folder", S, no, none, {}, {}, body::open_backup_folder},
    {"autostart_get", S, no, none, {}, {}, body::autostart_get},
    {"autostart_set", S, no, a_on, {}, {}, body::autostart_set},
    {"lights_off_get", S, no, none, {}, {}, body::lights_off_get},
    {"lights_off_set", S, no, a_on, {}, {}, body::lights_off_set},
    // The sampler.
    {"sampler_status", S, smp, none, {}, {}, body::sampler_status},
    {"sampler_pad", S, smp, a_bank_pad, {}, {}, body::sampler_pad},
    {"sampler_bank", S, smp, a_bank, {}, {}, body::sampler_bank},
    {"sampler_stop_all", S, smp, none, {}, {}, body::sampler_stop_all},
    {"sampler_assign", A, smp, a_assign, {}, {}, body::sampler_assign},
    {"sampler_set_output", S, smp, a_output_name, {}, {}, body::sampler_set_output},
    {"sampler_set_volume", S, smp, a_db, {}, {}, body::sampler_set_volume},
    {"open_sounds_folder", S, no, none, {}, {}, body::open_sounds_folder},
    // The console.
    {"goxlr_connect", S, gx, none, {}, {}, body::goxlr_connect},
    {"goxlr_status", S, gx, none, {}, {}, body::goxlr_status},
    {"goxlr_exec", A, gx, a_cmd, {}, {}, body::goxlr_exec},
    {"goxlr_set_bindings", S, gx, a_bindings, {}, {}, body::goxlr_set_bindings},
    {"goxlr_driver", S, no, none, {}, {}, body::goxlr_driver},
    {"install_goxlr_driver", A, no, none, {}, {}, body::install_goxlr_driver},
    // Application audio.
    {"audio_apps", A, no, none, {}, {}, body::audio_apps},
    {"app_icons", A, no, a_exes, {}, {}, body::app_icons},
    {"set_app_output", A, no, a_app_output, {}, {}, body::set_app_output},
    // Backups.
    {"backup_now", A, ses, a_backup_now, {}, {}, body::backup_now},
    {"backup_info", A, no, a_extra, {}, {}, body::backup_info},
    {"restore_backup", A, ses, a_path, {}, {}, body::restore_backup},
    {"sealed_save", A, ses, a_sealed_save, {}, {}, body::sealed_save},
    {"sealed_open", A, ses, a_sealed_open, {}, {}, body::sealed_open},
    // The cloud service and updates.
    {"cloud_status", A, no, none, {}, {}, body::cloud_status},
    {"vesko_filters", A, no, none, {}, {}, body::vesko_filters},
    {"vesko_filters_fetch", A, ses, none, {}, {}, body::vesko_filters_fetch},
    {"vesko_filter_apply", A, ses, a_id, {}, {}, body::vesko_filter_apply},
    {"vesko_filter_undo", A, ses, none, {}, {}, body::vesko_filter_undo},
    {"vesko_news", A, no, none, {}, {}, body::vesko_news},
    {"support_send", A, no, a_text, {}, {}, body::support_send},
    {"support_list", A, no, none, {}, {}, body::support_list},
    {"publisher_pair", A, no, a_code, {}, {}, body::publisher_pair},
    {"publisher_send", A, ses, a_publisher_send, {}, {}, body::publisher_send},
    {"update_check", A, no, none, {}, {}, body::update_check},
    {"update_install", A, no, none, {}, {}, body::update_install},
}};

// Names are 4 to 20 bytes long; anything outside is not looked at further.
constexpr std::size_t shortest_name = 4;
constexpr std::size_t longest_name = 20;

// Runs one call to its answer: the state lookup, the arguments in table order, the body. This is
// the one boundary of a command: whatever escapes the work (a std::exception or anything else)
// is logged and answered as "{command} failed: {what}", so the page is never left waiting.
void run_call(const CommandSpec& spec, CommandCall call, const std::string& args_json, bool bytes) {
  const auto failed = [&](std::string_view what) -> CommandAnswer {
    base::log::error(log_target, "{} failed: {}", spec.name, what);
    return std::unexpected(fmt::format("{} failed: {}", spec.name, what));
  };
  auto answer = [&]() -> CommandAnswer {
    try {
      const bool missing = (spec.state == StateParam::Session && !call.session) ||
                           (spec.state == StateParam::Sampler && !call.sampler) ||
                           (spec.state == StateParam::GoXlr && !call.goxlr);
      if (missing)
        return std::unexpected(state_not_managed_text(state_param_name(spec.state), spec.name));
      // A command without arguments never looks at its body.
      Args args;
      if (!spec.args.empty()) {
        auto read = read_args(arg_body(args_json, bytes), spec.name, spec.args);
        if (!read) return std::unexpected(std::move(read.error()));
        args = std::move(*read);
      }
      return spec.body(call, args);
    } catch (const std::exception& e) {
      return failed(e.what());
    } catch (...) {
      return failed("unknown error");
    }
  }();
  if (!call.deferred) call.respond(std::move(answer));
}

}  // namespace

std::string_view state_param_name(StateParam state) {
  return state == StateParam::GoXlr ? "g" : "s";
}

std::span<const CommandSpec> command_table() {
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  if (name.size() < shortest_name || name.size() > longest_name) return nullptr;
  for (const CommandSpec& spec : table) {
    if (spec.name.size() == name.size() && spec.name == name) return &spec;
  }
  return nullptr;
}

CommandServices default_command_services(std::shared_ptr<base::TaskPool> pool) {
  CommandServices s;
  s.post_task = [pool](base::TaskPool::Task t) { return pool->post(std::move(t)); };
  s.post_blocking = [pool](base::TaskPool::Task t) { return pool->post_blocking(std::move(t)); };
  s.launcher = make_system_launcher();
  s.resolve_resource = default_resource_resolver();
  s.driver.resolve_resource = s.resolve_resource;
  s.driver.driver_api_present = [] { return hal::locate_driver_api().has_value(); };
  s.driver.installer = make_system_driver_installer();
  // The build's setting: the digest of the driver package shipped beside the program.
  s.driver.expected_sha256 = QUORVEL_GOXLR_DRIVER_SHA256;
  s.list_endpoints = [] { return engine::list_endpoints(false); };
  s.goxlr_asio_ready = [] {
    return engine::probe_asio_driver(engine::goxlr_asio_driver_name).has_value();
  };
  s.scan_plugins = [](bool rescan) { return scan_plugin_library(rescan); };
  s.installed_plugins = [] { return studio::installed_plugins(); };
  s.open_run_key = [](bool create) { return shell::open_run_key(create); };
  s.executable_path = [] { return shell::executable_path(); };
  s.append_event_log = [](std::string_view text) { append_event_log(text); };
  s.app_audio = std::make_shared<AppAudioCommands>();
  s.cloud_client = [] { return cloud::CloudClient::make(); };
  s.plugin_downloads = [] { return PluginDownloads::standard(); };
  s.documents_folder = [] { return studio::documents_folder(); };
  s.random = [](std::span<std::uint8_t> out) { return crypto::system_random(out); };
  return s;
}

Dispatcher::Dispatcher(CommandServices services) : services_(std::move(services)) {}

bool Dispatcher::invoke(const shell::StateRegistry& states, const shell::InvokeRequest& request,
                        shell::Responder respond) {
  const CommandSpec* spec = find_command(request.cmd);
  if (spec == nullptr) return false;
  CommandCall call;
  call.command = spec->name;
  call.services = &services_;
  call.wait = spec->wait;
  call.timeout_text = spec->timeout_text;
  // The registry never changes after start-up: the states are taken here and checked by the
  // call itself, before it reads any argument.
  switch (spec->state) {
    case StateParam::Session:
      call.session = states.get<Session>();
      break;
    case StateParam::Sampler:
      call.sampler = states.get<Sampler>();
      break;
    case StateParam::GoXlr:
      call.goxlr = states.get<GoXlr>();
      break;
    case StateParam::None:
      break;
  }
  call.respond = std::move(respond);
  if (spec->kind != Kind::Async) {
    run_call(*spec, std::move(call), request.args_json, request.bytes.has_value());
    return true;
  }
  // The task owns the call and its body; a refused task answers through the responder it holds.
  auto fallback = call.respond;
  const bool posted = services_.post_task([spec, call = std::move(call), args = request.args_json,
                                           bytes = request.bytes.has_value()]() mutable {
    run_call(*spec, std::move(call), args, bytes);
  });
  if (!posted) fallback(std::unexpected(session_closing_text()));
  return true;
}

namespace {

Dispatcher& process_dispatcher() {
  static auto* pool = new base::TaskPool(base::TaskPoolOptions{});
  // Never destroyed: the process ends through its exit path while tasks may still wait.
  static auto* dispatcher =
      new Dispatcher(default_command_services(std::shared_ptr<base::TaskPool>(pool, [](auto*) {})));
  return *dispatcher;
}

// A yes/no question in the shell's native dialog, asked from a command task: the dialog runs on
// the main thread and the task waits for the answer (a dialog that goes away answers no).
ConfirmDialog host_confirm(shell::Host& host) {
  return [&host](std::string_view title, std::string_view text) {
    shell::MessageDialog d;
    d.title = std::string(title);
    d.text = std::string(text);
    d.kind = shell::DialogKind::Warning;
    d.buttons = shell::DialogButtons::OkCancel;
    auto [reply, answer] = base::make_reply<bool>();
    auto sender = std::make_shared<base::ReplySender<bool>>(std::move(reply));
    host.post([&host, d = std::move(d), sender]() mutable {
      host.message_dialog(d, [sender](bool yes) { sender->send(yes); });
    });
    sender.reset();
    auto got = answer.wait();
    return got.has_value() && *got;
  };
}

}  // namespace

bool invoke_handler(shell::App& app, const shell::InvokeRequest& request,
                    shell::Responder respond) {
  Dispatcher& d = process_dispatcher();
  // Set once, on the main thread, before the first command task can read it.
  if (!d.services().confirm) {
    d.services().confirm = host_confirm(app.host());
    d.services().driver.confirm = d.services().confirm;
  }
  if (!d.services().update)
    d.services().update = std::make_shared<UpdateServices>(app_update_services(app));
  return d.invoke(app.states(), request, std::move(respond));
}

CommandServices& process_command_services() {
  return process_dispatcher().services();
}

void updater_before_exit(shell::App& app) {
  shell::shutdown_workers(app, base::real_clock());
}

void updater_start_failed(shell::App& app) {
  (void)shell::restart_workers(app);
}

}  // namespace quorvel::studio::commands
