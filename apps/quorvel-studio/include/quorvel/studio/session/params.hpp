#pragma once
// Plug-in parameters as the rack rows show them: instances made from stored slots, their
// adjustable parameters as `Quick` records, the choice of a slot's main control and the host's
// own dry/wet control of channel slots.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/rack/instance.hpp"
#include "quorvel/studio/plugins/plugins.hpp"
#include "quorvel/studio/records/rack.hpp"

namespace quorvel::studio {

// The words that pick a slot's main control, in order of preference.
inline constexpr std::array<std::string_view, 12> MAIN_CONTROL_KEYWORDS = {
    "threshold", "dry/wet", "mix",   "wet",       "amount", "reduction",
    "strength",  "drive",   "depth", "intensity", "gain",   "level"};

// Parameters a rack row never offers: read-only (0x2), hidden (0x10), bypass (0x10000).
inline constexpr std::int32_t hidden_param_mask = 0x10012;

// The plug-ins a rack may load: the installed list, compared on canonical paths and class ids.
class InstalledSet {
 public:
  InstalledSet() = default;
  explicit InstalledSet(std::vector<InstalledPlugin> rows);
  bool contains(const RackSlot& slot) const;

 private:
  std::vector<std::pair<std::filesystem::path, std::string>> rows_;
};

// Text of a load failure of a slot that is not in the installed list.
inline constexpr const char* not_installed_text = "plug-in not installed";

// An instance of the slot's class with its saved state, not activated. Only installed plug-ins
// are loaded. Errors are full texts ("saved settings are damaged", the rack's own texts).
std::expected<rack::PluginInstance, std::string> instantiate_slot(const RackSlot& slot,
                                                                  const InstalledSet& installed);

// The adjustable parameters of an instance, in its own order.
std::vector<Quick> list_params(const rack::PluginInstance& instance);
// The parameter with that id, whatever its flags.
std::optional<Quick> quick_for_param(const rack::PluginInstance& instance, std::uint32_t id);
// The host's dry/wet control at `value` (clamped to 0..1), shown as a percentage ("50 %").
Quick dry_wet_quick(const Quick& quick, double value);
// A slot whose main control's title, lower-cased, contains "mix" or "wet".
bool is_dry_wet_param(const RackSlot& slot);
// The main control for a list: the first parameter whose lower-cased title contains the earliest
// keyword, else the first parameter, else none.
std::optional<Quick> choose_main_control(std::span<const Quick> params);
// The host's dry/wet level for a control value w (clamped): w / (1 - w) up to 0.5, 2w above.
float dry_wet_level(double value);

}  // namespace quorvel::studio
