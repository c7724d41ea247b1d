/*
 * Builds the capability table of a device model and defines the field tables that tie capabilities
 * and device details to their JSON keys. DeviceCaps::for_model is where the models differ; the
 * lists it fills are the ones check_caps searches before a command is applied, so an entry left
 * out there makes the matching commands fail as unsupported.
 */
#include "quorvel/hal/caps.hpp"

#include "quorvel/base/json.hpp"

namespace quorvel::hal {

namespace json = base::json;

namespace {

// Every member of an enumeration, in index order.
template <json::NamedEnum E>
std::vector<E> all_of() {
  std::vector<E> out;
  // Casts each name's index to the enumeration, so the enumerators must run from 0 without gaps
  // and in the order of the names.
  for (std::size_t i = 0; i < json::enum_names<E>().size(); ++i) out.push_back(static_cast<E>(i));
  return out;
}

}  // namespace

const json::Record& GainRange::json_record() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; the other records work the same way.
  static const json::Record r = json::record<GainRange>(
      "GainRange",
      {json::field<&GainRange::min_db>("min_db"), json::field<&GainRange::max_db>("max_db")});
  return r;
}

const json::Record& DeviceCaps::json_record() {
  using D = DeviceCaps;
  // Each key is tied to its member by hand; a member added to the struct needs a line here to take
  // part in the JSON form.
  static const json::Record r = json::record<D>(
      "DeviceCaps", {
                        json::field<&D::model>("model"),
                        json::field<&D::faders>("faders"),
                        json::field<&D::motorized_faders>("motorized_faders"),
                        json::field<&D::scribble_strips>("scribble_strips"),
                        json::field<&D::sampler>("sampler"),
                        json::field<&D::voice_effects>("voice_effects"),
                        json::field<&D::encoders>("encoders"),
                        json::field<&D::buttons>("buttons"),
                        json::field<&D::channels>("channels"),
                        json::field<&D::mic_types>("mic_types"),
                        json::field<&D::mic_analog_gain>("mic_analog_gain"),
                        json::field<&D::phantom_power_48v>("phantom_power_48v"),
                        json::field<&D::rgb_lighting>("rgb_lighting"),
                        json::field<&D::route_inputs>("route_inputs"),
                        json::field<&D::route_outputs>("route_outputs"),
                        json::field<&D::verified_on_hardware>("verified_on_hardware"),
                    });
  return r;
}

// Fills in what the models share, then branches. Members set only in the full model's branch, such
// as the encoders and the sampler, keep their DeviceCaps defaults for the others.
DeviceCaps DeviceCaps::for_model(DeviceModel model) {
  DeviceCaps c;
  c.model = model;
  c.faders = all_of<Fader>();
  c.channels = all_of<VolumeChannel>();
  c.mic_types = all_of<MicType>();
  c.mic_analog_gain = GainRange{0, 72};
  c.phantom_power_48v = true;
  c.rgb_lighting = true;
  c.route_inputs = all_of<RouteInput>();
  c.route_outputs = all_of<RouteOutput>();
  // No branch changes this, so every table made here reports false.
  c.verified_on_hardware = false;
  // Anything but the full model takes the other branch, so a newly added model gets the reduced
  // set until it has its own.
  if (model == DeviceModel::GoXlrFull) {
    c.motorized_faders = true;
    c.scribble_strips = true;
    c.sampler = true;
    c.voice_effects = true;
    c.encoders = all_of<Knob>();
    c.buttons = all_of<PanelButton>();
  } else {
    // Written out, unlike the full model's list: a new PanelButton joins that one by itself and
    // this one only by hand.
    c.buttons = {PanelButton::Fader1Mute, PanelButton::Fader2Mute, PanelButton::Fader3Mute,
                 PanelButton::Fader4Mute, PanelButton::Bleep,      PanelButton::Cough};
  }
  return c;
}

const json::Record& DeviceInfo::json_record() {
  using D = DeviceInfo;
  static const json::Record r =
      json::record<D>("DeviceInfo", {
                                        json::field<&D::id>("id"),
                                        json::field<&D::model>("model"),
                                        json::field<&D::serial>("serial"),
                                        json::field<&D::firmware>("firmware"),
                                        json::field<&D::driver>("driver"),
                                        json::field<&D::backend>("backend"),
                                    });
  return r;
}

}  // namespace quorvel::hal
