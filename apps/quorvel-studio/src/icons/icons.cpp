/*
 * Turns the icons of local program files into PNG data URLs and remembers the results.
 * extract_app_icons checks each path, asks the cache and calls make_icon only for a key it does
 * not know. make_icon extracts the icon through IconSystem, reads its pixels, repairs the alpha,
 * reorders the colours and encodes the PNG. Failed extractions are cached as empty values too,
 * while rejected paths never reach the cache or the system.
 */
#include "quorvel/studio/icons/icons.hpp"

#include <algorithm>
#include <utility>

#include "quorvel/base/base64.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/base/winpath.hpp"
#include "quorvel/studio/icons/png.hpp"

namespace quorvel::studio::icons {
namespace {

// Both 0 and the value with all bits set count as no handle, so neither is used or released.
bool valid(Handle h) {
  return h != 0 && h != all_ones_handle;
}

constexpr std::uint32_t icon_size = 48;

}  // namespace

// Two levels of empty: no value at all means an unknown key, while a found but empty IconText is a
// remembered failure.
std::optional<IconText> IconCache::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void IconCache::insert(const std::string& key, IconText value) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    // A replaced entry keeps its place in `order_`, so each key stands there once.
    it->second = std::move(value);
    return;
  }
  // Drops the oldest insertion, not the least used: with room for two, adding a third key removes
  // the first even if it was read just now.
  while (capacity_ > 0 && entries_.size() >= capacity_ && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  if (capacity_ == 0) return;
  entries_.emplace(key, std::move(value));
  order_.push_back(key);
}

std::size_t IconCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

IconCache& icon_cache() {
  static IconCache cache;
  return cache;
}

// Windows paths normally ignore case, so C:\App.exe and c:\app.exe share one entry. Only ASCII
// letters are folded; other spellings merely cost a second extraction.
std::string icon_cache_key(std::string_view path) {
  return base::to_ascii_lowercase(path);
}

bool is_local_icon_path(std::string_view path) {
  namespace wp = base::winpath;
  // A NUL inside the path would end it early in a system call, which could then open another file
  // than the one checked here.
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  // Network and device paths are turned away, so an icon lookup does not reach out to another
  // machine through a share.
  if (!wp::is_absolute(path) || wp::is_unc(path) || wp::is_device(path)) return false;
  auto prefix = wp::parse_prefix(path);
  return prefix &&
         (prefix->kind == wp::PrefixKind::Disk || prefix->kind == wp::PrefixKind::VerbatimDisk);
}

std::optional<std::vector<std::uint8_t>> icon_bitmap_pixels(IconSystem& system, Handle bitmap,
                                                            std::int32_t width,
                                                            std::int32_t height) {
  // Checked before the casts below, where a negative size would turn into a huge one.
  if (width < 1 || height < 1) return std::nullopt;
  // Four bytes per pixel: 48 by 48 takes 9,216 bytes.
  std::vector<std::uint8_t> pixels(
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4u, 0);
  const std::int32_t rows = system.get_dib_bits(bitmap, width, height, pixels.data());
  // A partly filled buffer counts as a failure.
  if (rows != height) return std::nullopt;
  return pixels;
}

IconText make_icon(IconSystem& system, std::string_view path) {
  std::u16string wide = base::utf8_to_utf16_lossy(path);

  Handle icon = 0;
  const std::int32_t hr = system.sh_def_extract_icon(wide, 0, 0, icon_size, icon);
  // A result that is not negative can still come without an icon, so the handle is checked too
  // before the second way is tried.
  if (hr < 0 || !valid(icon)) {
    icon = 0;
    const std::uint32_t count = system.extract_icon_ex(wide, 0, icon);
    if (count == 0 || !valid(icon)) return std::nullopt;
  }

  IconBitmaps bitmaps;
  if (!system.get_icon_info(icon, bitmaps)) {
    system.destroy_icon(icon);
    return std::nullopt;
  }
  // Both bitmaps and the icon belong to this function from here on, so each later exit has to run
  // `release` once.
  const bool has_mask = valid(bitmaps.mask);
  // Releases what the icon holds, in the order colour, mask, icon.
  auto release = [&] {
    if (valid(bitmaps.color)) system.delete_object(bitmaps.color);
    if (has_mask) system.delete_object(bitmaps.mask);
    system.destroy_icon(icon);
  };
  if (!valid(bitmaps.color)) {
    release();
    return std::nullopt;
  }

  std::int32_t width = 0;
  std::int32_t height = 0;
  if (!system.get_bitmap_size(bitmaps.color, width, height) || width < 1 || height < 1) {
    release();
    return std::nullopt;
  }
  auto pixels = icon_bitmap_pixels(system, bitmaps.color, width, height);
  if (!pixels) {
    release();
    return std::nullopt;
  }

  bool has_alpha = false;
  // Every fourth byte is the alpha; a single non-zero one is enough to keep the image's own alpha.
  for (std::size_t i = 3; i < pixels->size(); i += 4) {
    if ((*pixels)[i] != 0) {
      has_alpha = true;
      break;
    }
  }
  if (!has_alpha) {
    // The colour image carries no alpha: take it from the mask (black = opaque).
    std::optional<std::vector<std::uint8_t>> mask;
    if (has_mask) mask = icon_bitmap_pixels(system, bitmaps.mask, width, height);
    if (!mask) {
      release();
      return std::nullopt;
    }
    const std::size_t n = std::min(pixels->size(), mask->size());
    for (std::size_t i = 0; i + 3 < n; i += 4) (*pixels)[i + 3] = (*mask)[i] == 0 ? 255 : 0;
  }
  // The bitmap stores blue first and the PNG wants red first: 1, 2, 3, 4 becomes 3, 2, 1, 4.
  for (std::size_t i = 0; i + 3 < pixels->size(); i += 4) std::swap((*pixels)[i], (*pixels)[i + 2]);
  // The pixels are already copied, so the handles can go before the encoding, which may still
  // fail.
  release();

  auto png = encode_png_rgba(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                             *pixels);
  if (!png) return std::nullopt;
  return "data:image/png;base64," + base::base64_encode(std::span<const std::uint8_t>(*png));
}

IconMap extract_app_icons(IconSystem& system, IconCache& cache,
                          std::span<const std::string> paths) {
  IconMap out;
  for (const std::string& path : paths) {
    if (!is_local_icon_path(path)) {
      // A rejected path still gets an empty entry, so the caller finds every path it asked for.
      out.insert_or_assign(path, std::nullopt);
      continue;
    }
    const std::string key = icon_cache_key(path);
    IconText value;
    if (auto cached = cache.find(key)) {
      value = std::move(*cached);
    } else {
      value = make_icon(system, path);
      // Failures are stored as well, so a file without an icon is not tried again while its entry
      // lasts. The cache is not locked between find and insert: two threads may extract the same
      // icon, and the later insert wins.
      cache.insert(key, value);
    }
    // Filed under the path as given, not the lower-case key, so callers can look up their own
    // spelling.
    out.insert_or_assign(path, std::move(value));
  }
  return out;
}

IconMap extract_app_icons(std::span<const std::string> paths) {
  return extract_app_icons(icon_system(), icon_cache(), paths);
}

}  // namespace quorvel::studio::icons
