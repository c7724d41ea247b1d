/*
 * Reads device commands from JSON and writes them as diagnostic text. DeviceCommand::from_json
 * passes the value to the tagged reader, which picks the alternative by name and, for one with
 * named fields, asks that type's json_record for its field table. diagnostic_text goes the other
 * way, visiting the command with CommandText. Only the form of a command is judged here; whether a
 * device supports it is left to check_caps.
 */
#include "quorvel/hal/commands.hpp"

#include "quorvel/base/json.hpp"
#include "quorvel/hal/diagnostic.hpp"

namespace quorvel::hal {

namespace json = base::json;
using namespace command;

// Each variant with fields is its own record; its name only appears in messages about its array
// form, which the tagged reader never takes (a variant's data must be an object).

const json::Record& SetVolume::json_record() {
  // A function-local static, built on the first call and alive until the program ends, because a
  // reference to it is returned. The records below do the same.
  static const json::Record r = json::record<SetVolume>(
      "SetVolume",
      {json::field<&SetVolume::channel>("channel"), json::field<&SetVolume::value>("value")});
  return r;
}

const json::Record& AssignFader::json_record() {
  static const json::Record r = json::record<AssignFader>(
      "AssignFader",
      {json::field<&AssignFader::fader>("fader"), json::field<&AssignFader::channel>("channel")});
  return r;
}

const json::Record& SetFaderMute::json_record() {
  static const json::Record r = json::record<SetFaderMute>(
      "SetFaderMute",
      {json::field<&SetFaderMute::fader>("fader"), json::field<&SetFaderMute::muted>("muted")});
  return r;
}

const json::Record& SetCoughMute::json_record() {
  static const json::Record r =
      json::record<SetCoughMute>("SetCoughMute", {json::field<&SetCoughMute::muted>("muted")});
  return r;
}

const json::Record& SetMicType::json_record() {
  // Check refuses a condenser command whose confirm_phantom_power is false, so this key decides
  // whether the command can succeed.
  static const json::Record r = json::record<SetMicType>(
      "SetMicType", {json::field<&SetMicType::mic_type>("mic_type"),
                     json::field<&SetMicType::confirm_phantom_power>("confirm_phantom_power")});
  return r;
}

const json::Record& SetMicGain::json_record() {
  static const json::Record r =
      json::record<SetMicGain>("SetMicGain", {json::field<&SetMicGain::mic_type>("mic_type"),
                                              json::field<&SetMicGain::gain_db>("gain_db")});
  return r;
}

const json::Record& SetEncoder::json_record() {
  static const json::Record r = json::record<SetEncoder>(
      "SetEncoder",
      {json::field<&SetEncoder::encoder>("encoder"), json::field<&SetEncoder::value>("value")});
  return r;
}

const json::Record& SetRoute::json_record() {
  // All three keys describe one connection: `enabled` chooses between adding the output to the
  // input's set and taking it out.
  static const json::Record r = json::record<SetRoute>(
      "SetRoute", {json::field<&SetRoute::input>("input"), json::field<&SetRoute::output>("output"),
                   json::field<&SetRoute::enabled>("enabled")});
  return r;
}

const json::Record& SetFaderMeter::json_record() {
  static const json::Record r =
      json::record<SetFaderMeter>("SetFaderMeter", {json::field<&SetFaderMeter::on>("on")});
  return r;
}

const json::Record& SetAppLights::json_record() {
  static const json::Record r =
      json::record<SetAppLights>("SetAppLights", {json::field<&SetAppLights::mask>("mask")});
  return r;
}

const json::Record& Blackout::json_record() {
  static const json::Record r =
      json::record<Blackout>("Blackout", {json::field<&Blackout::on>("on")});
  return r;
}

// For {"SetVolume": {"channel": ..., "value": 10}} the single key selects SetVolume and the inner
// object is read through its record. A bare "SetVolume" fails with "invalid type: unit variant,
// expected struct variant", and an object with two keys fails before any name is looked up.
json::Result<DeviceCommand> DeviceCommand::from_json(const json::Value& v) {
  auto read = tagged::from_value<Variant>(v);
  // The reader's message is passed on unchanged; it carries no position in the input.
  if (!read) return std::unexpected(std::move(read.error()));
  return DeviceCommand{std::move(*read)};
}

namespace {

using diagnostic::Fields;

// Visitor that appends to the caller's string. It has no catch-all overload, so a new command type
// does not compile until its text is written here.
struct CommandText {
  std::string& out;

  void operator()(const SetVolume& c) {
    // The labels are separate literals from the JSON keys above; renaming a key does not rename
    // its label, here or in the overloads below.
    Fields(out, c.tagged_name).field("channel", c.channel).field("value", c.value);
  }
  void operator()(const AssignFader& c) {
    Fields(out, c.tagged_name).field("fader", c.fader).field("channel", c.channel);
  }
  void operator()(const SetFaderMute& c) {
    Fields(out, c.tagged_name).field("fader", c.fader).field("muted", c.muted);
  }
  void operator()(const SetCoughMute& c) { Fields(out, c.tagged_name).field("muted", c.muted); }
  void operator()(const SetMicType& c) {
    Fields(out, c.tagged_name)
        .field("mic_type", c.mic_type)
        .field("confirm_phantom_power", c.confirm_phantom_power);
  }
  void operator()(const SetMicGain& c) {
    Fields(out, c.tagged_name).field("mic_type", c.mic_type).field("gain_db", c.gain_db);
  }
  void operator()(const SetEncoder& c) {
    Fields(out, c.tagged_name).field("encoder", c.encoder).field("value", c.value);
  }
  void operator()(const SetRoute& c) {
    Fields(out, c.tagged_name)
        .field("input", c.input)
        .field("output", c.output)
        .field("enabled", c.enabled);
  }
  // Has no data, so the bare name is the whole text.
  void operator()(const BypassMicProcessing& c) { out += c.tagged_name; }
  // Carries one value without a field name of its own, hence put_wrapped instead of Fields;
  // SetMicFx and SetVoiceFx are alike.
  void operator()(const SetLighting& c) { diagnostic::put_wrapped(out, c.tagged_name, c.value); }
  void operator()(const SetFaderMeter& c) { Fields(out, c.tagged_name).field("on", c.on); }
  void operator()(const SetAppLights& c) { Fields(out, c.tagged_name).field("mask", c.mask); }
  void operator()(const Blackout& c) { Fields(out, c.tagged_name).field("on", c.on); }
  void operator()(const SetMicFx& c) { diagnostic::put_wrapped(out, c.tagged_name, c.value); }
  void operator()(const SetVoiceFx& c) { diagnostic::put_wrapped(out, c.tagged_name, c.value); }
};

}  // namespace

// CommandText holds a reference to `out`, which is why the string is declared first and returned
// only after the visit.
std::string diagnostic_text(const DeviceCommand& command) {
  std::string out;
  std::visit(CommandText{out}, command.value);
  return out;
}

}  // namespace quorvel::hal
