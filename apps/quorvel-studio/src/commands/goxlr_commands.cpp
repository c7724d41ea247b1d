// The page's console commands: the status answer, the connect and bindings requests that only
// post, and the command that waits for the worker's answer. The dispatcher has found the
// `GoXlr` state and read the raw JSON arguments before a body runs.
#include <chrono>
#include <string_view>

#include "answer_cache.hpp"
#include "bodies.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/hal/status.hpp"
#include "quorvel/studio/commands/args.hpp"
#include "quorvel/studio/goxlr/goxlr.hpp"

namespace quorvel::studio::commands::body {

namespace json = base::json;

namespace {

const std::string null_answer = "null";

constexpr std::chrono::seconds exec_deadline{3};
constexpr std::string_view goxlr_no_answer_text = "GoXLR did not answer";
constexpr std::string_view phantom_power_refused_text =
    "enabling +48V phantom power requires explicit confirmation";

constexpr std::string_view phantom_title = "+48 V phantom power";
constexpr std::string_view phantom_question =
    "Switch on +48 V phantom power at the GoXLR's microphone input? Only a condenser microphone "
    "needs it, and it can harm some other microphones.";

bool switches_on_phantom_power(const hal::DeviceCommand& c) {
  const auto* mic = std::get_if<hal::DeviceCommand::SetMicType>(&c.value);
  return mic != nullptr && mic->mic_type == hal::MicType::Condenser && mic->confirm_phantom_power;
}

std::string goxlr_status_json(const hal::GoXlrStatus& status) {
  // The record writes every key in its order, null where there is no record.
  return json::to_compact(status).value_or(std::string("null"));
}

}  // namespace

CommandAnswer goxlr_status(CommandCall& call) {
  static AnswerCache<hal::GoXlrStatus> cache;
  // Copied under the lock, written outside it.
  return cache.answer(call.goxlr->status(), goxlr_status_json);
}

CommandAnswer goxlr_connect(CommandCall& call) {
  call.goxlr->send(GoXlrRequest{GoXlrRequest::Connect{}});
  return null_answer;
}

// Reads "cmd" as one DeviceCommand; a command that switches on phantom power is first put to the
// user. Then waits (on the command pool) up to 3 s on the services' clock for the worker.
CommandAnswer goxlr_exec(CommandCall& call, const CmdArgs& a) {
  auto command = hal::DeviceCommand::from_json(a.cmd);
  if (!command)
    return std::unexpected(invalid_args_text("cmd", "goxlr_exec", command.error().text()));
  // The page's flag alone does not switch on +48 V: the user says so in a native dialog.
  const ConfirmDialog& confirm = call.services->confirm;
  if (switches_on_phantom_power(*command) &&
      !(confirm && confirm(phantom_title, phantom_question))) {
    return std::unexpected(std::string(phantom_power_refused_text));
  }
  auto [reply, answer] = base::make_reply<ExecResult>();
  call.goxlr->send(GoXlrRequest{GoXlrRequest::Exec{std::move(reply), std::move(*command)}});
  auto got = answer.wait_for(exec_deadline, *call.services->clock);
  if (!got) return std::unexpected(std::string(goxlr_no_answer_text));
  if (!*got) return std::unexpected(std::move(got->error()));
  return null_answer;
}

// Reads "bindings" as one MuteBindings and hands it to the worker.
CommandAnswer goxlr_set_bindings(CommandCall& call, const BindingsArgs& a) {
  auto read = hal::MuteBindings::from_json_value(a.bindings);
  if (!read) {
    return std::unexpected(
        invalid_args_text("bindings", "goxlr_set_bindings", read.error().text()));
  }
  call.goxlr->send(GoXlrRequest{GoXlrRequest::SetBindings{std::move(*read)}});
  return null_answer;
}

}  // namespace quorvel::studio::commands::body
