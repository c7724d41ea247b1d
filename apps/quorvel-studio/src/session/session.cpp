#include "quorvel/studio/session/session.hpp"

#include "quorvel/brand/brand.hpp"

namespace quorvel::studio {

std::string session_closing_text() {
  return brand::brand().product.name + " is closing";
}

std::string BuildError::text() const {
  std::string out = message;
  for (const std::string& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

std::expected<StudioRack, std::string> Session::rack_snapshot(const base::Clock& clock) {
  return request<StudioRack>(
      [](base::ReplySender<StudioRack> reply) { return SessionCommand::GetRack{std::move(reply)}; },
      session_wait::get_rack, rack_no_answer_text, clock);
}

SessionOutcome Session::replace_rack(StudioRack rack, const base::Clock& clock,
                                     std::chrono::seconds wait) {
  auto answer = request<SessionOutcome>(
      [&](base::ReplySender<SessionOutcome> reply) {
        return SessionCommand::ReplaceRack{std::move(reply), std::move(rack)};
      },
      wait, rack_no_answer_text, clock);
  if (!answer) return std::unexpected(answer.error());
  return *answer;
}

namespace {

// This build's services: the graph build is not part of it yet.
class UnbuiltServices final : public SessionServices {
 public:
  std::expected<std::unique_ptr<RunningGraph>, BuildError> build_graph(
      const StudioRack&, const GraphConfig&) override {
    return std::unexpected(BuildError{"the audio graph is not part of this build", {}});
  }
  void capture_states(RunningGraph& graph, StudioRack&) override {
    graph.unsaved_edit_since.reset();
  }
  void write_session_report(std::unique_ptr<RunningGraph>, std::string_view) override {}
  std::vector<std::size_t> close_idle_plugins(std::vector<IdlePlugin>& idle, StudioRack&) override {
    idle.clear();
    return {};
  }
  bool reopen_editor(RunningGraph&, std::size_t) override { return false; }
  void running_editor_turn(RunningGraph&, StudioRack&) override {}
  bool idle_editor_turn(std::vector<IdlePlugin>&, StudioRack&) override { return false; }
};

}  // namespace

std::unique_ptr<SessionServices> make_session_services() {
  return std::make_unique<UnbuiltServices>();
}

}  // namespace quorvel::studio
