/*
 * Reads the mute button bindings from a JSON value, where a failure is returned to the caller, or
 * from the text of a file, where a failure gives the default bindings.
 */
#include "quorvel/hal/bindings.hpp"

#include "quorvel/base/json.hpp"
#include "quorvel/base/text.hpp"

namespace quorvel::hal {

namespace json = base::json;

const json::Record& MuteBindings::json_record() {
  static const json::Record r = json::record<MuteBindings>(
      "MuteBindings", {json::field<&MuteBindings::behaviors>("behaviors")});
  return r;
}

json::Result<MuteBindings> MuteBindings::from_json_value(const json::Value& v) {
  return json::from_value<MuteBindings>(v);
}

MuteBindings default_mute_bindings() {
  MuteBindings b;
  b.behaviors = {
      {PanelButton::Fader1Mute, ButtonBehaviour::Toggle},
      {PanelButton::Fader2Mute, ButtonBehaviour::Toggle},
      {PanelButton::Fader3Mute, ButtonBehaviour::Toggle},
      {PanelButton::Fader4Mute, ButtonBehaviour::Toggle},
      {PanelButton::Cough, ButtonBehaviour::PushToMute},
  };
  return b;
}

// Falls back as a whole: bad UTF-8, bad JSON or one unreadable binding gives all the defaults,
// never a mixture, and the caller is not told.
MuteBindings mute_bindings_from_file_text(std::string_view bytes) {
  if (!base::is_valid_utf8(bytes)) return default_mute_bindings();
  auto read = json::from_text<MuteBindings>(bytes);
  if (!read) return default_mute_bindings();
  return std::move(*read);
}

}  // namespace quorvel::hal
