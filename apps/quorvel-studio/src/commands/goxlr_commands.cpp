/*
 * Answers the page's GoXLR commands by reading the device status or sending requests to GoXlr.
 * Connecting and setting bindings answer null as soon as the request is sent, while exec waits for
 * the outcome up to a deadline. The functions in body just unpack the call and forward it, so
 * argument checks and the phantom power question sit in the outer functions.
 */
#include "quorvel/studio/commands/goxlr_commands.hpp"

#include "answer_cache.hpp"
#include "bodies.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/studio/commands/args.hpp"
#include "quorvel/studio/goxlr/goxlr.hpp"

namespace quorvel::studio::commands {

namespace json = base::json;

namespace {

const std::string null_answer = "null";

constexpr std::string_view phantom_title = "+48 V phantom power";
constexpr std::string_view phantom_question =
    "Switch on +48 V phantom power at the GoXLR's microphone input? Only a condenser microphone "
    "needs it, and it can harm some other microphones.";

// A condenser command without confirm_phantom_power gives false, so it is sent on without a
// dialog.
bool switches_on_phantom_power(const hal::DeviceCommand& c) {
  const auto* mic = std::get_if<hal::DeviceCommand::SetMicType>(&c.value);
  return mic != nullptr && mic->mic_type == hal::MicType::Condenser && mic->confirm_phantom_power;
}

}  // namespace

std::string goxlr_status_json(const hal::GoXlrStatus& status) {
  // The record writes every key in its order, null where there is no record.
  return json::to_compact(status).value_or(std::string("null"));
}

CommandAnswer goxlr_status(const GoXlr& goxlr) {
  // Static, so one cache is kept between calls and shared by all callers.
  static AnswerCache<hal::GoXlrStatus> cache;
  // Copied under the lock, written outside it.
  return cache.answer(goxlr.status(), goxlr_status_json);
}

CommandAnswer goxlr_connect(GoXlr& goxlr) {
  goxlr.send(GoXlrRequest{GoXlrRequest::Connect{}});
  return null_answer;
}

CommandAnswer goxlr_exec(GoXlr& goxlr, const json::Value& cmd, const ConfirmDialog& confirm,
                         const base::Clock& clock) {
  auto command = hal::DeviceCommand::from_json(cmd);
  if (!command)
    return std::unexpected(invalid_args_text("cmd", "goxlr_exec", command.error().text()));
  // The page's flag alone does not switch on +48 V: the user says so in a native dialog.
  if (switches_on_phantom_power(*command) &&
      !(confirm && confirm(phantom_title, phantom_question))) {
    // This return comes before send, so a refused command never reaches the device. A missing
    // confirm callback is refused too.
    return std::unexpected(std::string(phantom_power_refused_text));
  }
  // The reply end moves into the request and the answer end stays here to be waited on.
  auto [reply, answer] = base::make_reply<ExecResult>();
  goxlr.send(GoXlrRequest{GoXlrRequest::Exec{std::move(reply), std::move(*command)}});
  auto got = answer.wait_for(exec_deadline, clock);
  // No answer came before the deadline. The request is already sent and nothing here withdraws it,
  // so this error does not prove the command had no effect.
  if (!got) return std::unexpected(std::string(goxlr_no_answer_text));
  // An answer did arrive, but it carries the command's own error.
  if (!*got) return std::unexpected(std::move(got->error()));
  return null_answer;
}

CommandAnswer goxlr_set_bindings(GoXlr& goxlr, const json::Value& bindings) {
  auto read = hal::MuteBindings::from_json_value(bindings);
  if (!read) {
    return std::unexpected(
        invalid_args_text("bindings", "goxlr_set_bindings", read.error().text()));
  }
  goxlr.send(GoXlrRequest{GoXlrRequest::SetBindings{std::move(*read)}});
  return null_answer;
}

// The table's bodies: the dispatcher has found the state and read the arguments.
namespace body {

CommandAnswer goxlr_status(CommandCall& call) {
  // The commands:: qualifier is needed because the plain name would find this namespace's own
  // goxlr_status first.
  return commands::goxlr_status(*call.goxlr);
}
CommandAnswer goxlr_connect(CommandCall& call) {
  return commands::goxlr_connect(*call.goxlr);
}
CommandAnswer goxlr_exec(CommandCall& call, const CmdArgs& a) {
  // confirm may be empty, but clock is dereferenced here and must be set.
  return commands::goxlr_exec(*call.goxlr, a.cmd, call.services->confirm, *call.services->clock);
}
CommandAnswer goxlr_set_bindings(CommandCall& call, const BindingsArgs& a) {
  return commands::goxlr_set_bindings(*call.goxlr, a.bindings);
}

}  // namespace body

}  // namespace quorvel::studio::commands
