/*
 * Converts rack slots, channel mixes and the whole studio rack to and from JSON text. Each type
 * has one field table that serves both directions, so a key changed there changes what is written
 * and what can be read back. The readers return a Result that the caller has to check. The pretty
 * and compact writers use the same tables and differ only in layout.
 */
#include "quorvel/studio/records/rack.hpp"

#include "quorvel/base/json.hpp"

namespace quorvel::studio {

namespace json = base::json;

const json::Record& Quick::json_record() {
  // A local static is built on the first call, once even when several threads arrive together, and
  // the returned reference stays valid while the program runs. The other tables follow the same
  // pattern.
  static const json::Record r =
      json::record<Quick>("Quick", {
                                       json::field<&Quick::id>("id"),
                                       json::field<&Quick::title>("title"),
                                       json::field<&Quick::value>("value"),
                                       json::field<&Quick::text>("text"),
                                   });
  return r;
}

// The answer has two layers to test: the Result tells whether the text could be read, the optional
// whether it held a Quick.
json::Result<std::optional<Quick>> Quick::from_json(std::string_view text) {
  return json::from_text<std::optional<Quick>>(text);
}

json::Result<std::optional<Quick>> Quick::from_json_value(const json::Value& v) {
  return json::from_value<std::optional<Quick>>(v);
}

// Returns plain text where the other writers here return a Result, so an error would show up only
// as an empty string.
std::string Quick::to_json() const {
  // A Quick holds no path, so writing cannot fail.
  return json::to_answer(*this).value_or(std::string{});
}

const json::Record& RackSlot::json_record() {
  static const json::Record r = json::record<RackSlot>(
      "RackSlot", {
                      json::field<&RackSlot::path>("path"),
                      json::field<&RackSlot::cid>("cid"),
                      json::field<&RackSlot::name>("name"),
                      json::field<&RackSlot::vendor>("vendor"),
                      json::field<&RackSlot::bypass>("bypass", json::defaulted),
                      json::field<&RackSlot::state_b64>("state_b64", json::defaulted),
                      json::field<&RackSlot::quick>("quick"),
                  });
  return r;
}

json::Result<std::vector<RackSlot>> RackSlot::list_from_json(std::string_view text) {
  return json::from_text<std::vector<RackSlot>>(text);
}
// Returns a Result because a slot holds a path, and unlike a Quick it may not be writable as text.
json::Result<std::string> RackSlot::list_to_json(const std::vector<RackSlot>& slots) {
  return json::to_pretty(slots);
}
json::Result<std::string> RackSlot::list_to_json_compact(const std::vector<RackSlot>& slots) {
  return json::to_compact(slots);
}

// Only the output is not marked as defaulted, so a mix saved without gain, slots or the microphone
// switch can still be read.
const json::Record& ChannelMix::json_record() {
  static const json::Record r = json::record<ChannelMix>(
      "ChannelMix", {
                        json::field<&ChannelMix::output>("output"),
                        json::field<&ChannelMix::to_mic>("to_mic", json::defaulted),
                        json::field<&ChannelMix::gain_db>("gain_db", json::defaulted),
                        json::field<&ChannelMix::slots>("slots", json::defaulted),
                    });
  return r;
}

json::Result<ChannelMix::Map> ChannelMix::map_from_json(std::string_view text) {
  return json::from_text<Map>(text);
}
json::Result<std::string> ChannelMix::map_to_json(const Map& mixes) {
  return json::to_pretty(mixes);
}
json::Result<std::string> ChannelMix::map_to_json_compact(const Map& mixes) {
  return json::to_compact(mixes);
}

// Everything but the slots is marked as defaulted, which lets a text that holds only "slots" load.
// A new field needs the same mark if racks saved without it are to stay readable.
const json::Record& StudioRack::json_record() {
  static const json::Record r = json::record<StudioRack>(
      "StudioRack",
      {
          json::field<&StudioRack::slots>("slots"),
          json::field<&StudioRack::ai_focus>("ai_focus", json::defaulted),
          json::field<&StudioRack::ai_focus_amount>("ai_focus_amount", json::defaulted),
          json::field<&StudioRack::settings_v>("settings_v", json::defaulted),
          json::field<&StudioRack::mixes>("mixes", json::defaulted),
      });
  return r;
}

json::Result<StudioRack> StudioRack::from_json(std::string_view text) {
  return json::from_text<StudioRack>(text);
}
json::Result<std::string> StudioRack::to_json() const {
  return json::to_pretty(*this);
}
json::Result<std::string> StudioRack::to_json_compact() const {
  return json::to_compact(*this);
}

}  // namespace quorvel::studio
