#pragma once
// The EQ preset export: the parameters that the EQ plug-in's saved state holds, written as a VST3
// preset file "STUDIO VOX.xml" in "VST3 Presets\Vedare\EQ" of a base folder (the user's
// documents), only while that folder is missing or empty.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvel/studio/records/rack.hpp"

namespace quorvel::studio {

// The EQ plug-in's class id (compared without regard to ASCII case).
inline constexpr std::string_view eq_class_id = "01EFCDAB8291EBFA4D616E754232626D";
inline constexpr std::string_view eq_preset_name = "STUDIO VOX";

// The user's documents folder: the known folder Documents on Windows; elsewhere
// "XDG_DOCUMENTS_DIR" when it is absolute, else "Documents" in the home folder. None when it
// cannot be found.
std::optional<std::filesystem::path> documents_folder();

// Whether the whole of `text` reads as a decimal floating-point number (an optional sign, digits
// with an optional point and exponent, or the words for infinity and not-a-number).
bool reads_as_number(std::string_view text);

// The preset file's text for the first EQ slot's state, or none when there is no EQ slot, its
// state does not decode, a parameter piece is malformed or no parameter is usable.
std::optional<std::string> eq_preset_text(std::span<const RackSlot> slots);

// Writes the preset into `base`'s EQ preset folder when there is one to write and that folder is
// missing or empty; a failure to make the folder or write the file goes to the event log as
// "EQ preset: <message>". Never fails its caller.
void write_eq_preset(std::span<const RackSlot> slots, const std::filesystem::path& base);

}  // namespace quorvel::studio
