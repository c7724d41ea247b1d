/*
 * Turns a stored rack slot into a live plug-in and presents plug-in parameters as Quick values
 * with an id, title, value and display text. A slot is first matched against the installed set;
 * then its module is loaded, an instance is created and a saved state is restored, and the first
 * step that fails supplies the error text. The dry/wet helpers need no instance and work on the
 * given numbers alone.
 */
#include "quorvel/studio/session/params.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "quorvel/base/base64.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/brand/brand.hpp"
#include "quorvel/rack/module.hpp"
#include "quorvel/rack/scan.hpp"
#include "quorvel/rack/window.hpp"
#include "quorvel/studio/records/session_status.hpp"

namespace quorvel::studio {

namespace {

std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
  std::error_code ec;
  // weakly_canonical also accepts a path whose last parts do not exist; when it reports an error,
  // the path is compared as given.
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : canonical;
}

Quick quick_of(const rack::PluginInstance& instance, const rack::ParamInfo& info) {
  Quick q;
  q.id = info.id;
  q.title = info.title;
  const auto& controller = instance.core()->controller;
  // Without a controller, or when the guarded call fails, the parameter's default stands in, so a
  // row can still be made.
  q.value = controller
                ? rack::guarded_call_or(instance.fault().get(), rack::PluginCall::parameter,
                                        info.default_normalized,
                                        [&] { return controller->getParamNormalized(info.id); })
                : info.default_normalized;
  if (auto text = instance.param_text(info.id, q.value)) {
    q.text = std::move(*text);
  } else {
    q.text = fmt::format("{:.2f}", q.value);
  }
  return q;
}

}  // namespace

InstalledSet::InstalledSet(std::vector<InstalledPlugin> rows) {
  for (auto& row : rows) rows_.emplace_back(canonical_or_same(row.path), std::move(row.cid));
}

bool InstalledSet::contains(const RackSlot& slot) const {
  const auto path = canonical_or_same(slot.path);
  return std::any_of(rows_.begin(), rows_.end(), [&](const auto& row) {
    return row.second == slot.cid && rack::path_equal(row.first, path);
  });
}

std::expected<rack::PluginInstance, std::string> instantiate_slot(const RackSlot& slot,
                                                                  const InstalledSet& installed) {
  if (!installed.contains(slot)) return std::unexpected(std::string(not_installed_text));
  auto module = rack::PluginModule::load(slot.path);
  if (!module) return std::unexpected(module.error().display());
  auto instance =
      rack::PluginInstance::create(std::move(*module), slot.cid, brand::brand().product.name);
  if (!instance) return std::unexpected(instance.error().display());
  // A slot without a saved state returns here as created, skipping both the restore and the
  // message pump.
  if (slot.state_b64.empty()) return std::move(*instance);
  auto blob = base::base64_decode(slot.state_b64);
  if (!blob) return std::unexpected(std::string("saved settings are damaged"));
  if (auto restored = instance->restore_state(*blob); !restored)
    return std::unexpected(restored.error().display());
  rack::window::pump_messages_for(std::chrono::milliseconds(50));
  return std::move(*instance);
}

std::vector<Quick> list_params(const rack::PluginInstance& instance) {
  std::vector<Quick> out;
  for (const rack::ParamInfo& info : instance.params()) {
    if ((info.flags & hidden_param_mask) != 0) continue;
    out.push_back(quick_of(instance, info));
  }
  return out;
}

std::optional<Quick> quick_for_param(const rack::PluginInstance& instance, std::uint32_t id) {
  for (const rack::ParamInfo& info : instance.params())
    if (info.id == id) return quick_of(instance, info);
  return std::nullopt;
}

Quick dry_wet_quick(const Quick& quick, double value) {
  Quick q;
  q.id = quick.id;
  q.title = quick.title;
  // NaN is tested first because std::clamp would hand it back unchanged.
  q.value = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
  q.text = fmt::format("{:.0f} %", q.value * 100.0);
  return q;
}

bool is_dry_wet_param(const RackSlot& slot) {
  return slot_adds(slot);
}

std::optional<Quick> choose_main_control(std::span<const Quick> params) {
  std::vector<std::string> titles;
  titles.reserve(params.size());
  for (const Quick& q : params) titles.push_back(base::to_lowercase(q.title));
  // Keywords form the outer loop, so an earlier keyword wins over an earlier parameter; the first
  // parameter is taken only when no title matches.
  for (std::string_view word : MAIN_CONTROL_KEYWORDS) {
    for (std::size_t i = 0; i < params.size(); ++i)
      if (titles[i].find(word) != std::string::npos) return params[i];
  }
  if (!params.empty()) return params.front();
  return std::nullopt;
}

float dry_wet_level(double value) {
  const float w = static_cast<float>(std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0));
  // Up to the middle the level is the ratio of wet to dry: 0.25 gives about 0.33. Above it the
  // level is 2w, so 1 gives 2. Both formulas give 1 at 0.5, so there is no jump, and the split
  // keeps the divisor at 0.5 or more.
  return w <= 0.5f ? w / (1.0f - w) : 2.0f * w;
}

}  // namespace quorvel::studio
