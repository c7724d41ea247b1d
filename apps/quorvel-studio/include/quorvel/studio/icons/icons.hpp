#pragma once
// Application icons for the page: each executable's first icon as a PNG data URL
// ("data:image/png;base64,..."), or none when no icon can be made. Results, failures included, are
// kept in a process-wide cache keyed by the path with ASCII letters lower-cased.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorvel/studio/icons/icon_seam.hpp"

namespace quorvel::studio::icons {

using IconText = std::optional<std::string>;
// Path text as received -> icon text or none.
using IconMap = std::map<std::string, IconText>;

// The icon cache: guarded by its own mutex, held for one lookup or one insertion only. It is
// bounded: when full, the oldest insertion goes first.
class IconCache {
 public:
  static constexpr std::size_t default_capacity = 256;
  explicit IconCache(std::size_t capacity = default_capacity) : capacity_(capacity) {}

  // The cached result for a key: none when the key is absent (a cached "no icon" is a present
  // empty IconText).
  std::optional<IconText> find(const std::string& key) const;
  // Inserts or replaces.
  void insert(const std::string& key, IconText value);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::unordered_map<std::string, IconText> entries_;
  std::deque<std::string> order_;  // keys in insertion order
};

// The process's cache.
IconCache& icon_cache();

// The cache key: ASCII A-Z lower-cased, nothing else changed.
std::string icon_cache_key(std::string_view path);

// Whether the shell may be asked for a path's icon: a local absolute path (a drive path, or its
// \\?\ form). Network (UNC) and device paths are refused, so that a page request cannot make the
// shell open a remote share or a device.
bool is_local_icon_path(std::string_view path);

// The pixels of a bitmap as 32-bit rows top to bottom (blue, green, red, alpha), or none when
// the system does not deliver all the rows.
std::optional<std::vector<std::uint8_t>> icon_bitmap_pixels(IconSystem& system, Handle bitmap,
                                                            std::int32_t width,
                                                            std::int32_t height);

// The icon text of one path, made from the system's icon; none when no icon can be made.
IconText make_icon(IconSystem& system, std::string_view path);

// The icon map for a list of paths (each path text once), through the cache.
IconMap extract_app_icons(IconSystem& system, IconCache& cache, std::span<const std::string> paths);
// The same with the process's icon layer and cache.
IconMap extract_app_icons(std::span<const std::string> paths);

}  // namespace quorvel::studio::icons
