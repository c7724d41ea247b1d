#include "quorvel/studio/commands/dispatcher.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <tuple>
#include <type_traits>

#include "bodies.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/engine/asio_driver.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/hal/driver_api.hpp"
#include "quorvel/rack/scan.hpp"
#include "quorvel/studio/cloud/client.hpp"
#include "quorvel/studio/cloud/plugin_downloads.hpp"
#include "quorvel/studio/commands/app_audio.hpp"
#include "quorvel/studio/commands/update_commands.hpp"
#include "quorvel/studio/core/event_log.hpp"
#include "quorvel/studio/goxlr/goxlr.hpp"
#include "quorvel/studio/plugins/eq_preset.hpp"
#include "quorvel/studio/plugins/plugins.hpp"
#include "quorvel/studio/sampler/sampler.hpp"
#include "quorvel/studio/session/session.hpp"
#include "quorvel/studio/shell/autostart.hpp"
#include "quorvel/studio/shell/lifecycle.hpp"
#include "quorvel/studio/shell/shell.hpp"

namespace quorvel::studio::commands {
namespace {

constexpr std::string_view log_target = "quorvel_studio::commands";

using std::chrono::seconds;

// The argument struct of a body (NoArgs for a body without arguments).
struct NoArgs {
  static constexpr auto fields() { return std::tuple<>{}; }
};
template <class F>
struct BodyArgs;
template <class A>
struct BodyArgs<CommandAnswer (*)(CommandCall&, const A&)> {
  using type = A;
};
template <>
struct BodyArgs<CommandAnswer (*)(CommandCall&)> {
  using type = NoArgs;
};
template <auto Body>
using args_of = typename BodyArgs<decltype(Body)>::type;

// Reads the call's arguments into the body's struct and runs the body; the first missing or
// ill-typed argument answers instead.
template <auto Body>
CommandAnswer run_body(CommandCall& call, const ArgBody& body) {
  using A = args_of<Body>;
  if constexpr (std::is_same_v<A, NoArgs>) {
    return Body(call);
  } else {
    auto args = read_args<A>(body, call.command);
    if (!args) return std::unexpected(std::move(args.error()));
    return Body(call, *args);
  }
}

// A row of the table: the body's arguments come from its struct.
template <auto Body>
constexpr CommandSpec command(std::string_view name, Kind kind, StateParam state,
                              seconds wait = seconds{0}, std::string_view timeout_text = {}) {
  return {name, kind, state, arg_specs<args_of<Body>>, wait, timeout_text, &run_body<Body>};
}

constexpr Kind I = Kind::Inline;
constexpr Kind S = Kind::Sync;
constexpr Kind A = Kind::Async;
constexpr StateParam no = StateParam::None;
constexpr StateParam ses = StateParam::Session;
constexpr StateParam smp = StateParam::Sampler;
constexpr StateParam gx = StateParam::GoXlr;

constexpr std::string_view engine_text = engine_no_response_text;
constexpr std::string_view editor_text = editor_no_response_text;

// One row per command of the page; how many there are is the size of this table alone.
const auto table = std::to_array<CommandSpec>({
    // Requests to the session without a reply.
    command<body::stop>("stop", I, ses, seconds{0}, engine_text),
    command<body::set_gain>("set_gain", I, ses, seconds{0}, engine_text),
    command<body::set_input_gain>("set_input_gain", S, ses, seconds{0}, engine_text),
    command<body::set_muted>("set_muted", I, ses, seconds{0}, engine_text),
    command<body::set_ai_focus>("set_ai_focus", S, ses, seconds{0}, engine_text),
    command<body::set_ai_focus_amount>("set_ai_focus_amount", S, ses, seconds{0}, engine_text),
    command<body::set_bypass>("set_bypass", S, ses, seconds{0}, engine_text),
    command<body::remove_plugin>("remove_plugin", I, ses, seconds{0}, engine_text),
    command<body::move_plugin>("move_plugin", I, ses, seconds{0}, engine_text),
    command<body::set_mix>("set_mix", S, ses, seconds{0}, engine_text),
    command<body::set_mix_gain>("set_mix_gain", S, ses, seconds{0}, engine_text),
    command<body::set_monitor>("set_monitor", S, ses, seconds{0}, engine_text),
    command<body::set_mix_listen>("set_mix_listen", I, ses, seconds{0}, engine_text),
    // Queries and utilities.
    command<body::status>("status", I, ses),
    command<body::devices>("devices", I, no),
    command<body::asio_channel>("asio_channel", I, no),
    command<body::log_event>("log_event", I, no),
    command<body::set_filters_folder>("set_filters_folder", I, no),
    command<body::set_vst2_folder>("set_vst2_folder", I, no),
    command<body::open_filters_folder>("open_filters_folder", I, no),
    command<body::open_vst2_folder>("open_vst2_folder", I, no),
    // Engine and rack commands with replies.
    command<body::start>("start", A, ses, session_wait::start, engine_text),
    command<body::asio_ready>("asio_ready", A, ses),
    command<body::add_plugin>("add_plugin", A, ses, session_wait::add_plugin, engine_text),
    command<body::open_editor>("open_editor", A, ses, session_wait::open_editor, editor_text),
    command<body::filter_params>("filter_params", A, ses, session_wait::filter_params, engine_text),
    command<body::set_quick>("set_quick", A, ses, session_wait::set_quick, engine_text),
    command<body::scan_plugins>("scan_plugins", A, no),
    // Application and device commands.
    command<body::app_info>("app_info", S, no),
    command<body::filters>("filters", S, no),
    command<body::plugin_count>("plugin_count", S, no),
    command<body::device_photo>("device_photo", S, no),
    command<body::open_licenses>("open_licenses", S, no),
    command<body::open_backup_folder>("open_backup_folder", S, no),
    command<body::autostart_get>("autostart_get", S, no),
    command<body::autostart_set>("autostart_set", S, no),
    command<body::lights_off_get>("lights_off_get", S, no),
    command<body::lights_off_set>("lights_off_set", S, no),
    // The sampler.
    command<body::sampler_status>("sampler_status", S, smp),
    command<body::sampler_pad>("sampler_pad", S, smp),
    command<body::sampler_bank>("sampler_bank", S, smp),
    command<body::sampler_stop_all>("sampler_stop_all", S, smp),
    command<body::sampler_assign>("sampler_assign", A, smp),
    command<body::sampler_set_output>("sampler_set_output", S, smp),
    command<body::sampler_set_volume>("sampler_set_volume", S, smp),
    command<body::open_sounds_folder>("open_sounds_folder", S, no),
    // The console.
    command<body::goxlr_connect>("goxlr_connect", S, gx),
    command<body::goxlr_status>("goxlr_status", S, gx),
    command<body::goxlr_exec>("goxlr_exec", A, gx),
    command<body::goxlr_set_bindings>("goxlr_set_bindings", S, gx),
    command<body::goxlr_driver>("goxlr_driver", S, no),
    command<body::install_goxlr_driver>("install_goxlr_driver", A, no),
    // Application audio.
    command<body::audio_apps>("audio_apps", A, no),
    command<body::app_icons>("app_icons", A, no),
    command<body::set_app_output>("set_app_output", A, no),
    // Backups.
    command<body::backup_now>("backup_now", A, ses),
    command<body::backup_info>("backup_info", A, no),
    command<body::restore_backup>("restore_backup", A, ses),
    command<body::sealed_save>("sealed_save", A, ses),
    command<body::sealed_open>("sealed_open", A, ses),
    // The cloud service and updates.
    command<body::cloud_status>("cloud_status", A, no),
    command<body::vesko_filters>("vesko_filters", A, no),
    command<body::vesko_filters_fetch>("vesko_filters_fetch", A, ses),
    command<body::vesko_filter_apply>("vesko_filter_apply", A, ses),
    command<body::vesko_filter_undo>("vesko_filter_undo", A, ses),
    command<body::vesko_news>("vesko_news", A, no),
    command<body::support_send>("support_send", A, no),
    command<body::support_list>("support_list", A, no),
    command<body::publisher_pair>("publisher_pair", A, no),
    command<body::publisher_send>("publisher_send", A, ses),
    command<body::update_check>("update_check", A, no),
    command<body::update_install>("update_install", A, no),
});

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
      const ArgBody body = spec.args.empty() ? ArgBody{} : arg_body(args_json, bytes);
      return spec.body(call, body);
    } catch (const std::exception& e) {
      return failed(e.what());
    } catch (...) {
      return failed("unknown error");
    }
  }();
  if (!call.deferred) call.respond(std::move(answer));
}

}  // namespace

// The boundary of a body that answers from a blocking job, beside run_call's for the call itself.
CommandAnswer body::answer_from_job(CommandCall& call, std::string_view log_target,
                                    std::move_only_function<CommandAnswer()> job) {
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
  s.launcher = platform::make_system_launcher();
  s.resolve_resource = platform::default_resource_resolver();
  s.driver.resolve_resource = s.resolve_resource;
  s.driver.driver_api_present = [] { return hal::locate_driver_api().has_value(); };
  s.driver.installer = platform::make_system_driver_installer();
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

shell::StartupServices program_services() {
  shell::StartupServices s = shell::default_services();
  s.invoke_handler = invoke_handler;
  return s;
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
