#pragma once
// The cloud service's filter records: a filter's configuration (read strictly: undefined keys are
// refused), the catalogue entries, and the record of the last applied filter.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/json_error.hpp"
#include "quorvel/base/json_fwd.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/studio/records/rack.hpp"

namespace quorvel::studio {

// The RU Zudez part of a filter.
struct Focus {
  bool on = false;
  float amount = 0.0f;

  static const base::json::Record& json_record();
  friend bool operator==(const Focus&, const Focus&) = default;
};

// One plug-in of a filter's chain: a rack slot without the file path.
struct ConfigSlot {
  std::string cid;
  std::string name;
  std::string vendor;
  bool bypass = false;
  std::string state_b64;
  std::optional<Quick> quick;  // a Quick here still skips keys it does not define

  static const base::json::Record& json_record();
  friend bool operator==(const ConfigSlot&, const ConfigSlot&) = default;
};

struct FilterConfig {
  std::uint32_t schema = 0;
  std::string description;
  std::string category;
  std::optional<Focus> focus;
  std::vector<ConfigSlot> slots;

  static const base::json::Record& json_record();
  static base::json::Result<FilterConfig> from_json_value(const base::json::Value& v);
  friend bool operator==(const FilterConfig&, const FilterConfig&) = default;
};

// A plug-in that a catalogue filter needs.
struct Need {
  std::string cid;
  std::string name;
  std::string vendor;

  static const base::json::Record& json_record();
  friend bool operator==(const Need&, const Need&) = default;
};

struct CatalogFilter {
  std::string id;
  std::string name;
  std::uint32_t version = 0;
  std::string description;
  std::string category;
  std::vector<Need> needs;
  // The client's own marks, set after reading; what the service sends there is not used.
  std::vector<std::string> missing;
  bool update = false;

  static const base::json::Record& json_record();
  static base::json::Result<std::vector<CatalogFilter>> list_from_json_value(
      const base::json::Value& v);
  friend bool operator==(const CatalogFilter&, const CatalogFilter&) = default;
};

// The last applied filter ("vesko-applied.json" in the studio folder).
struct Applied {
  std::string id;
  std::uint32_t version = 0;

  static const base::json::Record& json_record();
  static base::json::Result<Applied> from_json(std::string_view text);
  base::json::Result<std::string> to_json() const;
  friend bool operator==(const Applied&, const Applied&) = default;
};

// What applying a filter takes from the service's answer.
struct FilterAnswer {
  FilterConfig config;
  std::uint32_t version = 0;
};

// Checks a filter answer in order: its `config` must read as a FilterConfig and its `version`
// must be a non-negative integer within 32 bits ("bad_answer"); then `schema` must be 1 and the
// chain must hold 1 to 16 slots ("newer_app_needed"). The reading failure's own text is dropped.
std::expected<FilterAnswer, std::string> read_filter_answer(const base::json::Value& answer);

// Reads the catalogue's list of filters as a whole; any entry's failure gives "bad_answer".
std::expected<std::vector<CatalogFilter>, std::string> read_catalog(
    const base::json::Value& filters);

// Whether two class ids are the same, ASCII letters compared without regard to case (the texts
// must have the same length; every other byte must be equal).
bool same_class_id(std::string_view a, std::string_view b);

// The names of the needs whose class id matches no installed class id (ASCII case ignored), in
// the order of `needs`, a name repeated right after itself kept once.
std::vector<std::string> missing_needs(const CatalogFilter& filter,
                                       std::span<const std::string> installed_cids);

}  // namespace quorvel::studio
