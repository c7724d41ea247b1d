/*
 * Turns JSON answers about filters into typed records and works out which plug-ins a filter still
 * lacks. The read functions report failure as short codes: "bad_answer" for a shape that cannot be
 * read, "newer_app_needed" for a config that reads well but falls outside the limits accepted
 * here. The config tables refuse unknown keys, while the catalog and Applied tables do not ask for
 * that.
 */
#include "quorvel/studio/records/filter.hpp"

#include "quorvel/base/json.hpp"
#include "quorvel/base/text.hpp"

namespace quorvel::studio {

namespace json = base::json;

const json::Record& Focus::json_record() {
  // An extra key makes the whole read fail. FilterConfig and ConfigSlot set the same rule, so
  // read_filter_answer reports a config with an unexpected key as "bad_answer" before it looks at
  // the schema number.
  static const json::Record r = json::record<Focus>(
      "Focus", {json::field<&Focus::on>("on"), json::field<&Focus::amount>("amount")},
      json::refuse_unknown);
  return r;
}

// Unlike RackSlot this has no path: the slot names its plug-in by cid, name and vendor only.
const json::Record& ConfigSlot::json_record() {
  static const json::Record r = json::record<ConfigSlot>(
      "ConfigSlot",
      {
          json::field<&ConfigSlot::cid>("cid"),
          json::field<&ConfigSlot::name>("name"),
          json::field<&ConfigSlot::vendor>("vendor", json::defaulted),
          json::field<&ConfigSlot::bypass>("bypass", json::defaulted),
          json::field<&ConfigSlot::state_b64>("state_b64", json::defaulted),
          json::field<&ConfigSlot::quick>("quick"),
      },
      json::refuse_unknown);
  return r;
}

const json::Record& FilterConfig::json_record() {
  static const json::Record r = json::record<FilterConfig>(
      "FilterConfig",
      {
          json::field<&FilterConfig::schema>("schema"),
          json::field<&FilterConfig::description>("description", json::defaulted),
          json::field<&FilterConfig::category>("category", json::defaulted),
          json::field<&FilterConfig::focus>("focus"),
          json::field<&FilterConfig::slots>("slots"),
      },
      json::refuse_unknown);
  return r;
}

json::Result<FilterConfig> FilterConfig::from_json_value(const json::Value& v) {
  return json::from_value<FilterConfig>(v);
}

const json::Record& Need::json_record() {
  static const json::Record r =
      json::record<Need>("Need", {
                                     json::field<&Need::cid>("cid"),
                                     json::field<&Need::name>("name"),
                                     json::field<&Need::vendor>("vendor", json::defaulted),
                                 });
  return r;
}

const json::Record& CatalogFilter::json_record() {
  static const json::Record r = json::record<CatalogFilter>(
      "CatalogFilter", {
                           json::field<&CatalogFilter::id>("id"),
                           json::field<&CatalogFilter::name>("name"),
                           json::field<&CatalogFilter::version>("version"),
                           json::field<&CatalogFilter::description>("description", json::defaulted),
                           json::field<&CatalogFilter::category>("category", json::defaulted),
                           json::field<&CatalogFilter::needs>("needs"),
                           json::field<&CatalogFilter::missing>("missing", json::defaulted),
                           json::field<&CatalogFilter::update>("update", json::defaulted),
                       });
  return r;
}

json::Result<std::vector<CatalogFilter>> CatalogFilter::list_from_json_value(const json::Value& v) {
  return json::from_value<std::vector<CatalogFilter>>(v);
}

const json::Record& Applied::json_record() {
  static const json::Record r = json::record<Applied>(
      "Applied", {json::field<&Applied::id>("id"), json::field<&Applied::version>("version")});
  return r;
}

json::Result<Applied> Applied::from_json(std::string_view text) {
  return json::from_text<Applied>(text);
}
json::Result<std::string> Applied::to_json() const {
  return json::to_pretty(*this);
}

std::expected<FilterAnswer, std::string> read_filter_answer(const json::Value& answer) {
  static const json::Value null_value;
  const json::Value* config = answer.find("config");
  // A missing config goes to the same reader as a default-made value, so absence and a wrong shape
  // share one error path.
  auto read = FilterConfig::from_json_value(config ? *config : null_value);
  if (!read) return std::unexpected("bad_answer");
  const json::Value* version = answer.find("version");
  // The order matters: the pointer is tested first, then the kind, and only then is the number
  // read. The upper bound keeps the cast below from wrapping, as 4294967296 would become 0.
  if (!version || version->kind() != json::Kind::u64 || version->as_u64() > UINT32_MAX) {
    return std::unexpected("bad_answer");
  }
  // Accepts schema 1 with 1 to 16 slots. An empty list and a list of 17 both give
  // "newer_app_needed", though the config itself was read without error.
  if (read->schema != 1 || read->slots.empty() || read->slots.size() > 16) {
    return std::unexpected("newer_app_needed");
  }
  return FilterAnswer{std::move(*read), static_cast<std::uint32_t>(version->as_u64())};
}

std::expected<std::vector<CatalogFilter>, std::string> read_catalog(const json::Value& filters) {
  auto list = CatalogFilter::list_from_json_value(filters);
  if (!list) return std::unexpected("bad_answer");
  return std::move(*list);
}

// Class ids are compared without regard to ASCII case, so "ab12" and "AB12" name the same plug-in.
bool same_class_id(std::string_view a, std::string_view b) {
  return base::equal_ascii_nocase(a, b);
}

// Returns names for display, in the order of the filter's needs, though matching is done by class
// id. The result is empty when everything is installed or the filter needs nothing.
std::vector<std::string> missing_needs(const CatalogFilter& filter,
                                       std::span<const std::string> installed_cids) {
  std::vector<std::string> out;
  for (const Need& need : filter.needs) {
    bool installed = false;
    for (const std::string& cid : installed_cids) {
      if (same_class_id(cid, need.cid)) {
        installed = true;
        break;
      }
    }
    if (installed) continue;
    // Only the last name in the result is compared, so repeats fold when nothing else was added
    // between them. Missing needs A, A, B give A, B, while A, B, A stays as it is. An installed
    // need in between does not matter, as it adds no name.
    if (!out.empty() && out.back() == need.name) continue;
    out.push_back(need.name);
  }
  return out;
}

}  // namespace quorvel::studio
