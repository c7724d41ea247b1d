#pragma once
// The session's status snapshot as the page polls it: the running audio, one entry per rack slot
// and per channel mix, and the channel levels. Written compact; floats that are not finite are
// written as null.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/json_fwd.hpp"
#include "quorvel/studio/records/rack.hpp"

namespace quorvel::studio {

// The floor of every meter, in dB.
inline constexpr float meter_floor_db = -120.0f;

// 20 x log10 of a linear peak; at or below 1e-6 the floor.
float peak_to_db(float linear);

// One meter refresh of a captured channel: the larger of the pair's exchanged peaks in dB; the
// level holds a peak and falls by at most 3 dB per refresh, never below the floor. A channel
// without an entry starts at the floor.
void update_channel_db(std::map<std::string, float>& channel_db, const std::string& channel,
                       float left_peak, float right_peak);

// Whether a channel-chain slot only adds to the channel's own sound: its quick control's title,
// lower-cased, contains "mix" or "wet".
bool slot_adds(const RackSlot& slot);

struct SlotStatus {
  std::string name;
  std::string vendor;
  std::string file;  // display text of the plug-in path
  bool loaded = false;
  std::optional<std::string> load_error;
  std::uint32_t latency_samples = 0;
  bool bypass = false;
  double avg_us = 0.0;
  double max_us = 0.0;
  std::uint64_t errors = 0;
  bool editor_open = false;
  std::optional<std::string> last_edit;
  std::optional<float> listen_in_db;
  std::optional<float> listen_out_db;
  std::optional<Quick> quick;
  bool adds = false;

  static const base::json::Record& json_record();
  friend bool operator==(const SlotStatus&, const SlotStatus&) = default;
};

struct MixStatus {
  std::string ch;
  std::string output;
  bool to_mic = false;
  bool active = false;
  std::optional<std::string> note;
  float peak_db = meter_floor_db;
  bool in_place = false;
  float gain_db = 0.0f;
  std::vector<SlotStatus> slots;

  static const base::json::Record& json_record();
  friend bool operator==(const MixStatus&, const MixStatus&) = default;
};

struct SessionStatus {
  bool running = false;
  bool asio = false;
  std::string input;
  std::string output;
  float gain_db = 0.0f;
  float input_gain_db = 0.0f;
  bool muted = false;
  bool ai_focus = false;
  float ai_focus_amount = 0.0f;
  std::optional<std::string> ai_focus_note;
  std::optional<std::string> monitor;
  float monitor_db = 0.0f;
  bool monitor_active = false;
  std::optional<std::string> monitor_note;
  std::vector<SlotStatus> slots;
  std::vector<float> in_peak_db;
  std::vector<float> out_peak_db;
  double cpu_percent = 0.0;
  double ring_ms = 0.0;
  double plugin_latency_ms = 0.0;
  std::uint64_t glitches = 0;
  double seconds = 0.0;
  std::optional<std::string> error;
  std::vector<MixStatus> mixes;  // in byte order of the channel names
  std::map<std::string, float> channel_db;

  static const base::json::Record& json_record();
  // The `status` answer: one compact object with the 25 keys in their fixed order.
  std::string to_json() const;
  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

}  // namespace quorvel::studio
