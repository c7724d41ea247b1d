/*
 * Appends readable text for the state's value types to a string the caller owns, without clearing
 * it. The structs list their members by name through Fields, while a colour becomes an unnamed
 * triple; command and event texts are built on these overloads.
 */
#include "quorvel/hal/diagnostic.hpp"

namespace quorvel::hal::diagnostic {

void put(std::string& out, bool value) {
  out += value ? "true" : "false";
}

// Red, green and blue in that order, in the shape (r, g, b).
void put(std::string& out, const Rgb& rgb) {
  out += '(';
  put(out, rgb.red);
  out += ", ";
  put(out, rgb.green);
  out += ", ";
  put(out, rgb.blue);
  out += ')';
}

void put(std::string& out, const Lighting& l) {
  Fields(out, "Lighting")
      .field("fader_top", l.fader_top)
      .field("fader_bottom", l.fader_bottom)
      .field("button_on", l.button_on)
      .field("button_off", l.button_off)
      .field("encoder", l.encoder)
      .field("accent", l.accent);
}

// The labels are typed by hand, so a new member stays out of the text until it gets a line here.
// The `eq` bands go out as one field.
void put(std::string& out, const MicFx& fx) {
  Fields(out, "MicFx")
      .field("gate_on", fx.gate_on)
      .field("gate_threshold", fx.gate_threshold)
      .field("gate_attenuation", fx.gate_attenuation)
      .field("comp_threshold", fx.comp_threshold)
      .field("comp_ratio", fx.comp_ratio)
      .field("comp_makeup", fx.comp_makeup)
      .field("eq", fx.eq)
      .field("deesser", fx.deesser);
}

void put(std::string& out, const VoiceFx& fx) {
  Fields(out, "VoiceFx")
      .field("on", fx.on)
      .field("megaphone", fx.megaphone)
      .field("robot", fx.robot)
      .field("hardtune", fx.hardtune)
      .field("gender_range", fx.gender_range);
}

}  // namespace quorvel::hal::diagnostic
