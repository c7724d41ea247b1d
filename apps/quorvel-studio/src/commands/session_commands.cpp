// The commands that reach the session thread: requests without a reply, which answer null once
// queued, and requests with a reply, which wait for the session's answer with their deadline.
#include <algorithm>

#include "bodies.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/rack/scan.hpp"
#include "quorvel/studio/session/session.hpp"

namespace json = quorvel::base::json;

namespace quorvel::studio::commands::body {
namespace {

// Queues a request that has no reply. A session thread that has ended cannot take it: the page
// is told so instead of seeing a change that never happens.
CommandAnswer send(CommandCall& call, SessionCommand command) {
  if (!call.session->send(std::move(command)))
    return std::unexpected(std::string(engine_no_response_text));
  return std::string("null");
}

template <class T>
CommandAnswer send(CommandCall& call, T request) {
  return send(call, SessionCommand{std::move(request)});
}

// Sends a request with a fresh reply and waits for it from the moment it is queued; the
// command's timeout text when the wait ends without an answer (also at once when the session
// thread is gone). The session's own failure text passes unchanged.
template <class Reply, class Make>
std::expected<Reply, std::string> ask(CommandCall& call, Make make) {
  auto got = call.session->request<Reply>(std::move(make), call.wait,
                                          std::string(call.timeout_text), *call.services->clock);
  if (!got) return std::unexpected(std::move(got.error()));
  return std::move(*got);
}

CommandAnswer null_or_text(std::expected<SessionOutcome, std::string> got) {
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return std::unexpected(std::move(got->error()));
  return std::string("null");
}

template <class V>
CommandAnswer json_or_text(std::expected<std::expected<V, std::string>, std::string> got) {
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return std::unexpected(std::move(got->error()));
  auto text = json::to_answer(**got);
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

}  // namespace

CommandAnswer stop(CommandCall& call) {
  return send(call, SessionCommand::Stop{});
}

CommandAnswer set_gain(CommandCall& call, const GainArgs& a) {
  return send(call, SessionCommand::SetGain{a.db});
}

CommandAnswer set_input_gain(CommandCall& call, const GainArgs& a) {
  return send(call, SessionCommand::SetInputGain{a.db});
}

CommandAnswer set_muted(CommandCall& call, const MutedArgs& a) {
  return send(call, SessionCommand::SetMuted{a.muted});
}

CommandAnswer set_ai_focus(CommandCall& call, const OnArgs& a) {
  return send(call, SessionCommand::SetFocus{a.on});
}

CommandAnswer set_ai_focus_amount(CommandCall& call, const AmountArgs& a) {
  return send(call, SessionCommand::SetFocusAmount{a.amount});
}

CommandAnswer set_bypass(CommandCall& call, const SetBypassArgs& a) {
  return send(call, SessionCommand::SetBypass{a.mix, a.index, a.bypass});
}

CommandAnswer remove_plugin(CommandCall& call, const IndexMixArgs& a) {
  return send(call, SessionCommand::RemovePlugin{a.mix, a.index});
}

CommandAnswer move_plugin(CommandCall& call, const MovePluginArgs& a) {
  return send(call, SessionCommand::MovePlugin{a.index, a.delta});
}

CommandAnswer set_mix(CommandCall& call, const SetMixArgs& a) {
  return send(call, SessionCommand::SetMix{a.ch, a.output, a.to_mic});
}

CommandAnswer set_mix_gain(CommandCall& call, const SetMixGainArgs& a) {
  return send(call, SessionCommand::SetMixGain{a.ch, a.db, a.muted});
}

CommandAnswer set_monitor(CommandCall& call, const DeviceDbArgs& a) {
  return send(call, SessionCommand::SetMonitor{a.device, std::min(std::max(a.db, -60.0f), 30.0f)});
}

CommandAnswer set_mix_listen(CommandCall& call, const DeviceDbArgs& a) {
  return send(call,
              SessionCommand::SetMixListen{a.device, std::min(std::max(a.db, -60.0f), 12.0f)});
}

CommandAnswer start(CommandCall& call, const StartArgs& a) {
  return null_or_text(ask<SessionOutcome>(call, [&](base::ReplySender<SessionOutcome> reply) {
    return SessionCommand::Start{std::move(reply), a.input,         a.output,
                                 a.gain_db,        a.input_gain_db, a.muted};
  }));
}

CommandAnswer add_plugin(CommandCall& call, const AddPluginArgs& a) {
  return null_or_text(ask<SessionOutcome>(call, [&](base::ReplySender<SessionOutcome> reply) {
    RackSlot slot;
    slot.path = base::utf8_to_path_lossy(a.path);
    slot.cid = a.cid;
    slot.name = a.name;
    slot.vendor = a.vendor;
    return SessionCommand::AddPlugin{std::move(reply), std::move(slot), a.mix};
  }));
}

CommandAnswer open_editor(CommandCall& call, const OpenEditorArgs& a) {
  return null_or_text(ask<SessionOutcome>(call, [&](base::ReplySender<SessionOutcome> reply) {
    return SessionCommand::OpenEditor{std::move(reply), a.input, a.mix, a.index};
  }));
}

CommandAnswer filter_params(CommandCall& call, const IndexMixArgs& a) {
  using Reply = std::expected<std::vector<Quick>, std::string>;
  return json_or_text(ask<Reply>(call, [&](base::ReplySender<Reply> reply) {
    return SessionCommand::FilterParams{std::move(reply), a.mix, a.index};
  }));
}

CommandAnswer set_quick(CommandCall& call, const SetQuickArgs& a) {
  using Reply = std::expected<Quick, std::string>;
  return json_or_text(ask<Reply>(call, [&](base::ReplySender<Reply> reply) {
    return SessionCommand::SetQuick{std::move(reply), a.mix, a.index, a.value, a.id};
  }));
}

CommandAnswer asio_ready(CommandCall& call) {
  // While a graph runs the driver is not probed.
  if (call.session->status().running) return std::string("false");
  auto respond = call.take_responder();
  auto probe = call.services->goxlr_asio_ready;
  const bool posted = call.services->post_blocking([probe, respond]() mutable {
    bool ready = false;
    try {
      ready = probe();
    } catch (...) {
      ready = false;  // a probe that fails on its thread counts as not ready
    }
    respond(std::string(ready ? "true" : "false"));
  });
  if (!posted) respond(std::string("false"));
  return std::string("false");
}

namespace {

// The scan's summary as the page reads it: modules, usable, failed, seconds, in that order.
struct ScanReply {
  std::uint64_t modules = 0;
  std::uint64_t usable = 0;
  std::uint64_t failed = 0;
  double seconds = 0.0;
  static const json::Record& json_record() {
    static const json::Record r = json::record<ScanReply>(
        "ScanSummary",
        {json::field<&ScanReply::modules>("modules"), json::field<&ScanReply::usable>("usable"),
         json::field<&ScanReply::failed>("failed"), json::field<&ScanReply::seconds>("seconds")});
    return r;
  }
};

}  // namespace

CommandAnswer scan_plugins(CommandCall& call, const RescanArgs& a) {
  auto summary = call.services->scan_plugins(a.rescan);
  if (!summary) return std::unexpected(std::move(summary.error()));
  auto text = json::to_answer(
      ScanReply{summary->modules, summary->usable, summary->failed, summary->seconds});
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

}  // namespace quorvel::studio::commands::body
