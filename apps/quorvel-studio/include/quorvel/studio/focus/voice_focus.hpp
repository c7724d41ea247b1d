#pragma once
// What the graph build makes for the voice path's noise suppression, in one call: the
// `focus_allowed` cell (true), the two rings and the "ai-focus" worker (without a worker link
// when its thread cannot start), an RNNoise suppressor with a fresh spare state, and the
// `VoiceProcessor` over the main rack's activated processors, wrapped as the voice output's
// processing hook.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/engine/duplex_shared.hpp"
#include "quorvel/rack/instance.hpp"
#include "quorvel/studio/focus/focus_worker.hpp"
#include "quorvel/studio/focus/voice_processor.hpp"

namespace quorvel::studio::focus {

struct VoiceFocus {
  // Moved into `Duplex::start` as the voice hook.
  engine::ProcessHook hook;
  // Kept by the build: cleared when the output does not run at 48,000 Hz.
  SharedFlag focus_allowed;
  // The hook's suppressor states: the graph's owner refills it away from the audio thread.
  std::shared_ptr<SuppressorSupply> supply;
  // When no suppressor state could be made: why, for the status (the frames then pass as they
  // are); the same text has gone to the event log once.
  std::optional<std::string> note;
};

// "RU Zudez passes the voice unfiltered: {why}"
std::string unfiltered_note(std::string_view why);

// `engine` defaults to the program's (the built-in model and the runtime beside the executable);
// `event_log` (the model, "frames late" and unfiltered lines) to the program's event log;
// `suppressor` to RNNoise.
VoiceFocus build_voice_focus(std::vector<rack::PluginProcessor> processors, SharedFlag focus_on,
                             SharedLevel focus_amount,
                             NeuralEngineFactory engine = default_focus_engine(),
                             EventSink event_log = {}, SuppressorSource suppressor = {});

}  // namespace quorvel::studio::focus
