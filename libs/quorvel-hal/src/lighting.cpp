/*
 * Describes how the lighting colours map to JSON, as records that list each member with its key. A
 * colour is a record of its own, marked json::tuple, and the six colour fields of Lighting are
 * listed by name without that mark.
 */
#include "quorvel/hal/lighting.hpp"

#include "quorvel/base/json.hpp"

namespace quorvel::hal {

namespace json = base::json;

const json::Record& Rgb::json_record() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid. Initialising a function's static is thread-safe in C++. The fields are listed red,
  // green, blue; keep that order, since the record is declared a tuple.
  static const json::Record r = json::record<Rgb>("Rgb",
                                                  {
                                                      json::field<&Rgb::red>("red"),
                                                      json::field<&Rgb::green>("green"),
                                                      json::field<&Rgb::blue>("blue"),
                                                  },
                                                  json::tuple);
  return r;
}

const json::Record& Lighting::json_record() {
  // The key strings are the stored names, so renaming a member here must leave its string alone if
  // existing JSON is still to be read.
  static const json::Record r =
      json::record<Lighting>("Lighting", {
                                             json::field<&Lighting::fader_top>("fader_top"),
                                             json::field<&Lighting::fader_bottom>("fader_bottom"),
                                             json::field<&Lighting::button_on>("button_on"),
                                             json::field<&Lighting::button_off>("button_off"),
                                             json::field<&Lighting::encoder>("encoder"),
                                             json::field<&Lighting::accent>("accent"),
                                         });
  return r;
}

}  // namespace quorvel::hal
