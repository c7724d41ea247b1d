/*
 * Prepares the figures of a running session for display and writes them out as JSON. Peaks become
 * decibels with a fixed floor, and the channel meters rise at once but fall slowly. The status
 * tables are used here only for writing. SessionStatus is the outermost record, and its to_json
 * turns the whole status into one text.
 */
#include "quorvel/studio/records/session_status.hpp"

#include "quorvel/base/json.hpp"
#include "quorvel/base/text.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::studio {

namespace json = base::json;

// Converts a linear peak to decibels relative to 1.0: 1.0 gives 0, 0.5 about -6 and 0.1 gives -20.
float peak_to_db(float linear) {
  // The test is written as a negation so that NaN also ends at the floor, since any comparison
  // with NaN is false. Zero and negative values go the same way and never reach the logarithm.
  if (!(linear > 1e-6f)) return meter_floor_db;
  return 20.0f * std::log10(linear);
}

// The held value depends on the previous call, and the fall is 3 dB per call, not per second, so
// the rate of calls sets the speed of the meter.
void update_channel_db(std::map<std::string, float>& channel_db, const std::string& channel,
                       float left_peak, float right_peak) {
  const float level = peak_to_db(std::max(left_peak, right_peak));
  // An existing entry is left as it is. A new channel starts at the floor, so its first reading is
  // simply the current level.
  auto [it, added] = channel_db.try_emplace(channel, meter_floor_db);
  // The largest of three wins: the new level, the old value less 3 dB, and the floor. With -6 held
  // and -40 measured, the meter shows -9, then -12 on the next call, as long as the floor lies
  // lower.
  it->second = std::max({level, it->second - 3.0f, meter_floor_db});
}

bool slot_adds(const RackSlot& slot) {
  if (!slot.quick) return false;
  const std::string title = base::to_lowercase(slot.quick->title);
  // Looks for the words anywhere in the lowered title, so "Dry/Wet" and "MIX" match, and so does
  // "Mixer gain". A slot without a quick control has been answered with false above.
  return title.find("mix") != std::string::npos || title.find("wet") != std::string::npos;
}

const json::Record& SlotStatus::json_record() {
  // JSON has no form for NaN or infinity, so such floats are written as null. Whoever reads the
  // timings or the listen levels has to accept null in place of a number.
  static const json::Record r =
      json::record<SlotStatus>("SlotStatus",
                               {
                                   json::field<&SlotStatus::name>("name"),
                                   json::field<&SlotStatus::vendor>("vendor"),
                                   json::field<&SlotStatus::file>("file"),
                                   json::field<&SlotStatus::loaded>("loaded"),
                                   json::field<&SlotStatus::load_error>("load_error"),
                                   json::field<&SlotStatus::latency_samples>("latency_samples"),
                                   json::field<&SlotStatus::bypass>("bypass"),
                                   json::field<&SlotStatus::avg_us>("avg_us"),
                                   json::field<&SlotStatus::max_us>("max_us"),
                                   json::field<&SlotStatus::errors>("errors"),
                                   json::field<&SlotStatus::editor_open>("editor_open"),
                                   json::field<&SlotStatus::last_edit>("last_edit"),
                                   json::field<&SlotStatus::listen_in_db>("listen_in_db"),
                                   json::field<&SlotStatus::listen_out_db>("listen_out_db"),
                                   json::field<&SlotStatus::quick>("quick"),
                                   json::field<&SlotStatus::adds>("adds"),
                               },
                               json::nonfinite_as_null);
  return r;
}

const json::Record& MixStatus::json_record() {
  // The rule for non-finite floats is set on this table too, which covers the peak and the gain of
  // a mix.
  static const json::Record r =
      json::record<MixStatus>("MixStatus",
                              {
                                  json::field<&MixStatus::ch>("ch"),
                                  json::field<&MixStatus::output>("output"),
                                  json::field<&MixStatus::to_mic>("to_mic"),
                                  json::field<&MixStatus::active>("active"),
                                  json::field<&MixStatus::note>("note"),
                                  json::field<&MixStatus::peak_db>("peak_db"),
                                  json::field<&MixStatus::in_place>("in_place"),
                                  json::field<&MixStatus::gain_db>("gain_db"),
                                  json::field<&MixStatus::slots>("slots"),
                              },
                              json::nonfinite_as_null);
  return r;
}

const json::Record& SessionStatus::json_record() {
  // No field here is marked as defaulted, in contrast to the saved rack records. The keys are what
  // readers of the text look up, so renaming a member is harmless while renaming its key is not.
  static const json::Record r = json::record<SessionStatus>(
      "SessionStatus",
      {
          json::field<&SessionStatus::running>("running"),
          json::field<&SessionStatus::asio>("asio"),
          json::field<&SessionStatus::input>("input"),
          json::field<&SessionStatus::output>("output"),
          json::field<&SessionStatus::gain_db>("gain_db"),
          json::field<&SessionStatus::input_gain_db>("input_gain_db"),
          json::field<&SessionStatus::muted>("muted"),
          json::field<&SessionStatus::ai_focus>("ai_focus"),
          json::field<&SessionStatus::ai_focus_amount>("ai_focus_amount"),
          json::field<&SessionStatus::ai_focus_note>("ai_focus_note"),
          json::field<&SessionStatus::monitor>("monitor"),
          json::field<&SessionStatus::monitor_db>("monitor_db"),
          json::field<&SessionStatus::monitor_active>("monitor_active"),
          json::field<&SessionStatus::monitor_note>("monitor_note"),
          json::field<&SessionStatus::slots>("slots"),
          json::field<&SessionStatus::in_peak_db>("in_peak_db"),
          json::field<&SessionStatus::out_peak_db>("out_peak_db"),
          json::field<&SessionStatus::cpu_percent>("cpu_percent"),
          json::field<&SessionStatus::ring_ms>("ring_ms"),
          json::field<&SessionStatus::plugin_latency_ms>("plugin_latency_ms"),
          json::field<&SessionStatus::glitches>("glitches"),
          json::field<&SessionStatus::seconds>("seconds"),
          json::field<&SessionStatus::error>("error"),
          json::field<&SessionStatus::mixes>("mixes"),
          json::field<&SessionStatus::channel_db>("channel_db"),
      },
      json::nonfinite_as_null);
  return r;
}

// A failure would come back as an empty string, which is not valid JSON.
std::string SessionStatus::to_json() const {
  // Every text is already Unicode and no field is a path, so writing cannot fail.
  return json::to_answer(*this).value_or(std::string{});
}

}  // namespace quorvel::studio
