/*
 * Defines the JSON field tables of the microphone and voice effect settings. They give names to
 * the members and set no limits: check_mic_fx and Check test the ranges when a command is applied.
 */
#include "quorvel/hal/effects.hpp"

#include "quorvel/base/json.hpp"

namespace quorvel::hal {

namespace json = base::json;

const json::Record& MicFx::json_record() {
  // The keys match the member names. `eq` is a single key for all the bands, which check_mic_fx
  // then tests one by one.
  static const json::Record r =
      json::record<MicFx>("MicFx", {
                                       json::field<&MicFx::gate_on>("gate_on"),
                                       json::field<&MicFx::gate_threshold>("gate_threshold"),
                                       json::field<&MicFx::gate_attenuation>("gate_attenuation"),
                                       json::field<&MicFx::comp_threshold>("comp_threshold"),
                                       json::field<&MicFx::comp_ratio>("comp_ratio"),
                                       json::field<&MicFx::comp_makeup>("comp_makeup"),
                                       json::field<&MicFx::eq>("eq"),
                                       json::field<&MicFx::deesser>("deesser"),
                                   });
  return r;
}

const json::Record& VoiceFx::json_record() {
  // Nothing here restricts gender_range; Check later accepts only 12, 25 and 50, and only on a
  // model with voice effects.
  static const json::Record r =
      json::record<VoiceFx>("VoiceFx", {
                                           json::field<&VoiceFx::on>("on"),
                                           json::field<&VoiceFx::megaphone>("megaphone"),
                                           json::field<&VoiceFx::robot>("robot"),
                                           json::field<&VoiceFx::hardtune>("hardtune"),
                                           json::field<&VoiceFx::gender_range>("gender_range"),
                                       });
  return r;
}

}  // namespace quorvel::hal
