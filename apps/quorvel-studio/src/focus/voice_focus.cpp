#include "quorvel/studio/focus/voice_focus.hpp"

#include <string>

namespace quorvel::studio::focus {

std::string unfiltered_note(std::string_view why) {
  return "RU Zudez passes the voice unfiltered: " + std::string(why);
}

VoiceFocus build_voice_focus(std::vector<rack::PluginProcessor> processors, SharedFlag focus_on,
                             SharedLevel focus_amount, NeuralEngineFactory engine,
                             EventSink event_log, SuppressorSource suppressor_source) {
  auto allowed = std::make_shared<std::atomic<bool>>(true);
  auto suppressor = suppressor_source ? suppressor_source() : make_rnnoise_suppressor_factory();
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
  parts.link = start_focus_worker(std::move(setup), event_log);
  if (suppressor) parts.suppressor = std::move(*suppressor);
  auto processor = std::make_unique<VoiceProcessor>(std::move(parts));
  std::shared_ptr<SuppressorSupply> supply = processor->supply();

  // Without a suppressor state the frames pass as they are (still three frames late): the
  // status says why, and so does one line of the event log.
  std::optional<std::string> note;
  if (!processor->has_suppressor()) {
    note = unfiltered_note(suppressor ? std::string("RNNoise could not make its state")
                                      : suppressor.error());
    write_event(event_log, *note);
  } else {
    // The state the stage takes when it is switched on again, made now, not on the audio thread.
    (void)supply->refill();
  }
  return VoiceFocus{VoiceProcessor::into_hook(std::move(processor)), std::move(allowed),
                    std::move(supply), std::move(note)};
}

}  // namespace quorvel::studio::focus
