#pragma once
// What the page's cloud commands do with the service: the filter catalogue marked for this
// computer, news, support messages, and publisher pairing and publishing. Each call makes one
// exchange and keeps nothing.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/json_fwd.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/studio/cloud/client.hpp"
#include "quorvel/studio/crypto/random.hpp"
#include "quorvel/studio/plugins/plugins.hpp"
#include "quorvel/studio/records/filter.hpp"
#include "quorvel/studio/records/rack.hpp"

namespace quorvel::studio::cloud {

using Failure = std::string;

// The marker of the last applied filter, "vesko-applied.json" in the studio folder; none when it
// is missing or damaged (a damaged one is kept aside, so that the next apply writes a fresh one).
std::optional<Applied> read_applied_filter(const std::filesystem::path& studio_dir);

// The catalogue with `missing` and `update` computed for this computer, in the service's order.
std::expected<std::vector<CatalogFilter>, Failure> fetch_catalog(
    const CloudClient& client, std::span<const InstalledPlugin> installed);

// One announcement.
struct News {
  std::string id;
  std::string ar;
  std::string en;

  static const base::json::Record& json_record();
  friend bool operator==(const News&, const News&) = default;
};

std::expected<std::vector<News>, Failure> fetch_news(const CloudClient& client);

// One message of the support conversation.
struct Message {
  std::uint64_t id = 0;
  std::uint64_t at = 0;
  bool vesko = false;
  std::string text;

  static const base::json::Record& json_record();
  friend bool operator==(const Message&, const Message&) = default;
};

inline constexpr std::string_view no_random_text = "no random numbers";

// Posts one message, unchanged.
std::expected<void, Failure> send_support_message(const CloudClient& client, std::string_view text);
// The conversation, in an answer that echoes a fresh nonce from `random`.
std::expected<std::vector<Message>, Failure> list_support_messages(
    const CloudClient& client, const crypto::RandomSource& random);

inline constexpr std::string_view no_filters_text = "no_filters";

// The filter configuration of a rack as it is published: schema 1, an empty category, the given
// description, the RU Zudez switch and amount (0 to 1, rounded to hundredths) and the main rack's
// slots without their paths. Objects with their keys in byte order.
base::json::Value publish_config(const StudioRack& rack, std::string_view description);
// The RU Zudez amount as published: clamped to 0..1 (not a number: 1) and rounded to hundredths
// in 32-bit floating point.
float published_focus_amount(float amount);

std::expected<void, Failure> pair_publisher(const CloudClient& client, std::string_view code);
// Sends the rack's filter under `name`; the service's version number for it.
std::expected<std::uint64_t, Failure> publish_filter(const CloudClient& client,
                                                     const StudioRack& rack, std::string_view name,
                                                     std::string_view description);

}  // namespace quorvel::studio::cloud
