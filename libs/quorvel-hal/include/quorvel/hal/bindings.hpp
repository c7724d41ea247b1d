#pragma once
// MuteBindings: how each bound mute button acts ("Toggle", "PushToTalk", "PushToMute"). Stored as
// "buttons.json" in the "goxlr" folder, set from the page as a whole, shown in the console status.
//
// JSON form: {"behaviors": {"Fader1Mute": "Toggle", ...}} with the buttons in index order; also
// read from the array form [{...}].

#include <map>
#include <optional>
#include <string_view>

#include "quorvel/base/json_error.hpp"
#include "quorvel/base/json_fwd.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/hal/enums.hpp"

namespace quorvel::hal {

struct MuteBindings {
  // A button that is not in the map has no behaviour.
  std::map<PanelButton, ButtonBehaviour> behaviors;

  std::optional<ButtonBehaviour> behaviour_of(PanelButton b) const {
    auto it = behaviors.find(b);
    if (it == behaviors.end()) return std::nullopt;
    return it->second;
  }

  // The page's argument "bindings"; the failure is the reader's message.
  static base::json::Result<MuteBindings> from_json_value(const base::json::Value& v);

  friend bool operator==(const MuteBindings&, const MuteBindings&) = default;
  static const base::json::Record& json_record();
};

// "Fader1Mute" to "Fader4Mute" toggle, "Cough" pushes to mute; no other button is bound.
MuteBindings default_mute_bindings();

// The bindings held in the bytes of a "buttons.json": the record when the bytes are valid UTF-8
// holding exactly one MuteBindings (white space around it allowed), else the defaults. Nothing of
// a partly valid file is kept.
MuteBindings mute_bindings_from_file_text(std::string_view bytes);

}  // namespace quorvel::hal
