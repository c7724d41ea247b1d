/*
 * Writes device events as diagnostic text, the counterpart of the command text: diagnostic_text
 * visits the event with EventText, which appends the name and any fields to one string.
 */
#include "quorvel/hal/events.hpp"

#include "quorvel/hal/diagnostic.hpp"

namespace quorvel::hal {

namespace {

using diagnostic::Fields;
using namespace event;

// The overloads for a given type win over the template at the end. An event type that has data but
// no overload still compiles and prints its name alone, dropping the data.
struct EventText {
  std::string& out;

  void operator()(const ButtonDown& e) { diagnostic::put_wrapped(out, e.name, e.button); }
  void operator()(const ButtonUp& e) { diagnostic::put_wrapped(out, e.name, e.button); }
  void operator()(const VolumeChanged& e) {
    Fields(out, e.name)
        .field("channel", e.channel)
        .field("value", e.value)
        .field("origin", e.origin);
  }
  void operator()(const FaderAssigned& e) {
    Fields(out, e.name).field("fader", e.fader).field("channel", e.channel);
  }
  void operator()(const FaderMuteChanged& e) {
    Fields(out, e.name).field("fader", e.fader).field("muted", e.muted);
  }
  void operator()(const CoughMuteChanged& e) { Fields(out, e.name).field("muted", e.muted); }
  void operator()(const MicTypeChanged& e) { Fields(out, e.name).field("mic_type", e.mic_type); }
  void operator()(const MicGainChanged& e) {
    Fields(out, e.name).field("mic_type", e.mic_type).field("gain_db", e.gain_db);
  }
  void operator()(const EncoderChanged& e) {
    Fields(out, e.name)
        .field("encoder", e.encoder)
        .field("value", e.value)
        .field("origin", e.origin);
  }
  void operator()(const RouteChanged& e) {
    Fields(out, e.name)
        .field("input", e.input)
        .field("output", e.output)
        .field("enabled", e.enabled);
  }
  void operator()(const FaderMeterChanged& e) { Fields(out, e.name).field("on", e.on); }
  // The variants without data.
  template <class E>
  void operator()(const E& e) {
    // LightingChanged, MicFxChanged and VoiceFxChanged end up here: the text says that the setting
    // changed, not what it became.
    out += e.name;
  }
};

}  // namespace

std::string diagnostic_text(const DeviceEvent& event) {
  std::string out;
  std::visit(EventText{out}, event.value);
  return out;
}

}  // namespace quorvel::hal
