/*
 * Wraps rack requests to the session as calls that wait for a reply: each one builds a command
 * around a reply sender and gives back the answer or an error text.
 */
#include "quorvel/studio/session/session.hpp"
#include "quorvel/studio/session/graph.hpp"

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
        // The rack is moved out of the enclosing call here, so this lambda can build a full
        // command only once.
        return SessionCommand::ReplaceRack{std::move(reply), std::move(rack)};
      },
      wait, rack_no_answer_text, clock);
  // Two failures share one result type: no answer to the request, and an answer that itself
  // carries an error.
  if (!answer) return std::unexpected(answer.error());
  return *answer;
}

}  // namespace quorvel::studio
