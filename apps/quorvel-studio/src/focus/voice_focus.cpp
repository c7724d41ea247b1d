#include "quorvel/studio/focus/voice_focus.hpp"

namespace quorvel::studio::focus {

VoiceFocus build_voice_focus(std::vector<rack::PluginProcessor> processors, SharedFlag focus_on,
                             SharedLevel focus_amount, NeuralEngineFactory engine,
                             EventSink event_log) {
  auto allowed = std::make_shared<std::atomic<bool>>(true);
  FocusWorkerSetup setup;
  setup.create_engine = std::move(engine);
  setup.event_log = event_log;
  VoiceProcessorParts parts;
  parts.processors = std::move(processors);
  parts.focus_on = std::move(focus_on);
  parts.focus_amount = std::move(focus_amount);
  parts.focus_allowed = allowed;
  parts.link = start_focus_worker(std::move(setup), std::move(event_log));
  // Without speexdsp's state the frames pass as they are, one frame late, and the gate stays shut.
  if (auto suppressor = make_speex_suppressor_factory()) parts.suppressor = std::move(*suppressor);
  return VoiceFocus{VoiceProcessor::into_hook(std::make_unique<VoiceProcessor>(std::move(parts))),
                    std::move(allowed)};
}

}  // namespace quorvel::studio::focus
