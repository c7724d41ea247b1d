#pragma once
// The page's console commands as plain functions over the managed `GoXlr`: the status answer, the
// connect and bindings requests that only post, and the command that waits for the worker's
// answer. The command dispatcher finds the state and extracts the raw JSON arguments.
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "quorvel/base/clock.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/hal/status.hpp"
#include "quorvel/studio/commands/confirm.hpp"
#include "quorvel/studio/goxlr/goxlr.hpp"

namespace quorvel::studio::commands {

// JSON text of the reply, or the rejection text.
using CommandAnswer = std::expected<std::string, std::string>;

inline constexpr std::chrono::seconds exec_deadline{3};
inline constexpr std::string_view goxlr_no_answer_text = "GoXLR did not answer";
inline constexpr std::string_view phantom_power_refused_text =
    "enabling +48V phantom power requires explicit confirmation";

// The reply of `goxlr_status` for a status snapshot.
std::string goxlr_status_json(const hal::GoXlrStatus& status);

CommandAnswer goxlr_status(const GoXlr& goxlr);
CommandAnswer goxlr_connect(GoXlr& goxlr);
// Reads "cmd" as one DeviceCommand; a command that switches on phantom power is first put to
// the user. Then waits (on the dispatcher's pool) up to 3 s on `clock` for the worker.
CommandAnswer goxlr_exec(GoXlr& goxlr, const base::json::Value& cmd, const ConfirmDialog& confirm,
                         const base::Clock& clock = base::real_clock());
// Reads "bindings" as one MuteBindings and hands it to the worker.
CommandAnswer goxlr_set_bindings(GoXlr& goxlr, const base::json::Value& bindings);

}  // namespace quorvel::studio::commands
