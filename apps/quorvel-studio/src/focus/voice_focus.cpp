#include "quorvel/studio/focus/voice_focus.hpp"

#include <string>

namespace quorvel::studio::focus {

VoiceFocus build_voice_focus(std::vector<rack::PluginProcessor> processors, SharedFlag focus_on,
                             SharedLevel focus_amount, NeuralEngineFactory engine,
                             EventSink event_log) {
  auto allowed = std::make_shared<std::atomic<bool>>(true);
  auto suppressor = make_rnnoise_suppressor_factory();
  // The model's failure line also names what runs in its place.
  std::string instead = suppressor ? std::string("; RNNoise runs alone")
                                   : "; RNNoise not started: " + suppressor.error();
  FocusWorkerSetup setup;
  setup.create_engine = [engine = std::move(engine), instead = std::move(instead)]()
      -> std::expected<std::unique_ptr<NeuralEngine>, std::string> {
    auto created = engine();
    if (!created) return std::unexpected(created.error() + instead);
    return created;
  };
  setup.event_log = event_log;
  VoiceProcessorParts parts;
  parts.processors = std::move(processors);
  parts.focus_on = std::move(focus_on);
  parts.focus_amount = std::move(focus_amount);
  parts.focus_allowed = allowed;
  parts.link = start_focus_worker(std::move(setup), std::move(event_log));
  // Without RNNoise the frames pass as they are, one frame late, and the gate stays shut.
  if (suppressor) parts.suppressor = std::move(*suppressor);
  return VoiceFocus{VoiceProcessor::into_hook(std::make_unique<VoiceProcessor>(std::move(parts))),
                    std::move(allowed)};
}

}  // namespace quorvel::studio::focus
