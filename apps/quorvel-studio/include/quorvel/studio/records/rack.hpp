#pragma once
// The stored rack ("rack.json"): voice-path slots, the RU Zudez switch and amount, the settings
// version and the plug-in chains of the console channels.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/json_error.hpp"
#include "quorvel/base/json_fwd.hpp"
#include "quorvel/base/json_value.hpp"

namespace quorvel::studio {

// One plug-in parameter shown on a rack row.
struct Quick {
  std::uint32_t id = 0;
  std::string title;
  double value = 0.0;  // normalised 0..1
  std::string text;    // the plug-in's own display of the value

  static const base::json::Record& json_record();

  // An optional Quick from text at a slot's place: null gives none.
  static base::json::Result<std::optional<Quick>> from_json(std::string_view text);
  // An optional Quick from a parsed value (a cloud ConfigSlot's member): null gives none.
  static base::json::Result<std::optional<Quick>> from_json_value(const base::json::Value& v);
  // Compact object of id, title, value, text (the answer of set_quick).
  std::string to_json() const;

  friend bool operator==(const Quick&, const Quick&) = default;
};

// One plug-in slot.
struct RackSlot {
  std::filesystem::path path;  // the .vst3 file or bundle, or a VST2 .dll
  std::string cid;             // class id, 32 upper-case hex digits
  std::string name;
  std::string vendor;
  bool bypass = false;
  std::string state_b64;  // state blob in standard base64; empty when none was captured
  std::optional<Quick> quick;

  static const base::json::Record& json_record();

  static base::json::Result<std::vector<RackSlot>> list_from_json(std::string_view text);
  static base::json::Result<std::string> list_to_json(const std::vector<RackSlot>& slots);
  static base::json::Result<std::string> list_to_json_compact(const std::vector<RackSlot>& slots);

  friend bool operator==(const RackSlot&, const RackSlot&) = default;
};

// The chain and routing of one console channel.
struct ChannelMix {
  std::string output;  // output endpoint name
  bool to_mic = false;
  float gain_db = 0.0f;
  std::vector<RackSlot> slots;

  static const base::json::Record& json_record();

  using Map = std::map<std::string, ChannelMix>;  // keyed by channel name, byte order
  static base::json::Result<Map> map_from_json(std::string_view text);
  static base::json::Result<std::string> map_to_json(const Map& mixes);
  static base::json::Result<std::string> map_to_json_compact(const Map& mixes);

  friend bool operator==(const ChannelMix&, const ChannelMix&) = default;
};

struct StudioRack {
  // The version of the stored settings that this build writes.
  static constexpr std::uint32_t current_settings_v = 3;

  std::vector<RackSlot> slots;
  bool ai_focus = false;
  float ai_focus_amount = 1.0f;  // 0..1; clamped when applied, not when read
  std::uint32_t settings_v = 0;
  ChannelMix::Map mixes;

  static const base::json::Record& json_record();

  // The whole text of "rack.json" (or an undo snapshot, or a manifest's rack); failures carry
  // " at line {} column {}".
  static base::json::Result<StudioRack> from_json(std::string_view text);
  // Pretty layout; fails only when a slot's path is not valid Unicode.
  base::json::Result<std::string> to_json() const;
  base::json::Result<std::string> to_json_compact() const;

  friend bool operator==(const StudioRack&, const StudioRack&) = default;
};

}  // namespace quorvel::studio
