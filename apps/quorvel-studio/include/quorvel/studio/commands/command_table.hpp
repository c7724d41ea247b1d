#pragma once
// The page's commands as the dispatcher and the command bodies see them: one row per command
// (name, kind, managed state, arguments in reading order, wait and timeout text, body) and the
// call a body answers.
//
// Inline and sync commands run and answer on the calling (main) thread before `invoke` returns.
// Async commands move the call into a task on the command pool and answer from there. Every
// command obtains its managed state before it reads any argument; the first missing or ill-typed
// argument rejects the call and nothing is sent, stored or started.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "quorvel/studio/commands/args.hpp"
#include "quorvel/studio/shell/host.hpp"

namespace quorvel::studio {
class Session;
class Sampler;
class GoXlr;
}  // namespace quorvel::studio

namespace quorvel::studio::commands {

enum class Kind : std::uint8_t { Inline, Sync, Async };
enum class StateParam : std::uint8_t { None, Session, Sampler, GoXlr };

// The parameter name under which a command asks for its state: "s" (session, sampler) or "g".
std::string_view state_param_name(StateParam state);

struct CommandServices;  // command_services.hpp

// One call as a command body sees it.
struct CommandCall {
  std::string_view command;
  std::shared_ptr<Session> session;
  std::shared_ptr<Sampler> sampler;
  std::shared_ptr<GoXlr> goxlr;
  CommandServices* services = nullptr;
  std::chrono::seconds wait{0};
  std::string_view timeout_text;

  // A body that answers later (from a blocking job) takes the responder; its return value is then
  // not used.
  shell::Responder take_responder() {
    deferred = true;
    return std::move(respond);
  }
  shell::Responder respond;
  bool deferred = false;
};

// Reads the call's arguments from the body (in the order of the row's `args`) and runs the
// command; the first missing or ill-typed argument answers with its rejection.
using CommandBody = CommandAnswer (*)(CommandCall& call, const ArgBody& body);

struct CommandSpec {
  std::string_view name;
  Kind kind = Kind::Sync;
  StateParam state = StateParam::None;
  std::span<const ArgSpec> args;
  std::chrono::seconds wait{0};  // session requests with a reply
  std::string_view timeout_text;
  CommandBody body = nullptr;
};

// Every command of the page, one row each (the dispatcher's table; its size is the count).
std::span<const CommandSpec> command_table();
// The command of that name, compared byte for byte; null for any other name.
const CommandSpec* find_command(std::string_view name);

}  // namespace quorvel::studio::commands
