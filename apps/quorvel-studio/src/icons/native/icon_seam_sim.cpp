// The Linux stand-in of the icon layer: a table of files with small icons, answered through the
// same calls the Windows shell and GDI take. Icon and bitmap handles are counted so that tests
// can see every one of them released.
#include <algorithm>
#include <map>
#include <mutex>

#include "quorvel/base/text.hpp"
#include "quorvel/studio/icons/icon_seam.hpp"
#include "quorvel/studio/testing/icon_sim.hpp"

namespace quorvel::studio::icons {

namespace sim_icons {
namespace {

// Pixels are four bytes in blue, green, red, alpha order, top row first, and their values tell
// where they lie: pixel (2, 1) of an alpha pattern is 12, 101, 200, 128, because 2 + 1 is odd.
// Even positions get alpha 0. Without alpha the fourth byte is 0 throughout, so such an image
// gives no transparency of its own and its mask has to.
std::vector<std::uint8_t> pattern(std::int32_t w, std::int32_t h, bool alpha) {
  std::vector<std::uint8_t> px;
  for (std::int32_t y = 0; y < h; ++y) {
    for (std::int32_t x = 0; x < w; ++x) {
      px.push_back(static_cast<std::uint8_t>(10 + x));   // blue
      px.push_back(static_cast<std::uint8_t>(100 + y));  // green
      px.push_back(static_cast<std::uint8_t>(200));      // red
      px.push_back(alpha ? static_cast<std::uint8_t>((x + y) % 2 == 0 ? 0 : 128) : 0);
    }
  }
  return px;
}

// Black (opaque) on the left half, white (transparent) on the right.
std::vector<std::uint8_t> half_mask(std::int32_t w, std::int32_t h) {
  std::vector<std::uint8_t> px;
  for (std::int32_t y = 0; y < h; ++y) {
    for (std::int32_t x = 0; x < w; ++x) {
      // The split rounds down: with w = 4, columns 0 and 1 are black and columns 2 and 3 are
      // white.
      const std::uint8_t v = x < w / 2 ? 0 : 255;
      px.insert(px.end(), {v, v, v, 0});
    }
  }
  return px;
}

// Keys are stored in lower case because both extract calls lower the path before they look it up;
// a key with a capital letter would not be found.
std::map<std::string, SimIcon> default_icons() {
  std::map<std::string, SimIcon> icons;
  SimIcon alpha;
  alpha.color = pattern(4, 4, true);
  alpha.mask = half_mask(4, 4);
  icons[base::to_ascii_lowercase("C:\\Program Files\\Demo\\alpha.exe")] = alpha;
  SimIcon masked;
  masked.color = pattern(4, 4, false);
  masked.mask = half_mask(4, 4);
  icons[base::to_ascii_lowercase("C:\\Program Files\\Demo\\masked.exe")] = masked;
  SimIcon mono;
  // With no colour pixels set, get_icon_info hands out a mask handle and 0 for the colour. The
  // mask holds eight rows of four pixels.
  mono.mask = half_mask(4, 8);
  icons[base::to_ascii_lowercase("C:\\Program Files\\Demo\\mono.exe")] = mono;
  SimIcon old;
  old.width = 32;
  old.height = 32;
  old.color = pattern(32, 32, true);
  old.mask = half_mask(32, 32);
  // Makes sh_def_extract_icon fail for this file while extract_icon_ex still finds it, so a
  // caller's second way to an icon can be exercised.
  old.from_shell = false;
  icons[base::to_ascii_lowercase("C:\\Program Files\\Demo\\old.exe")] = old;
  return icons;
}

enum class Kind { Icon, Color, Mask };
// What a live handle stands for. Each object carries its own copy of the icon, so bitmaps stay
// readable after the icon they came from is destroyed.
struct Object {
  Kind kind;
  SimIcon icon;
};

// One mutex guards all the other members; the test hooks and the icon calls both take it.
struct State {
  std::mutex mutex;
  std::map<std::string, SimIcon> icons = default_icons();
  std::map<Handle, Object> live;
  Handle next = 0x1000;
  std::uint32_t last_size = 0;
};

// Built on first use, which the language makes thread-safe, and shared by the test hooks and
// SimIconSystem.
State& state() {
  static State s;
  return s;
}

}  // namespace

// The handle counter is left alone on purpose of identity: a handle kept from before the reset
// matches nothing afterwards, rather than a new object with the same number.
void reset() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.icons = default_icons();
  s.live.clear();
  s.last_size = 0;
}

std::size_t live_handles() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.live.size();
}

std::uint32_t last_requested_size() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.last_size;
}

}  // namespace sim_icons

namespace {

using sim_icons::Kind;
using sim_icons::state;

class SimIconSystem final : public IconSystem {
 public:
  std::int32_t sh_def_extract_icon(const std::u16string& path, std::int32_t index,
                                   std::uint32_t /*flags*/, std::uint32_t size,
                                   Handle& large) override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Recorded before the lookup, so a request that fails still shows the size it asked for.
    s.last_size = size;
    auto it = s.icons.find(base::to_ascii_lowercase(base::utf16_to_utf8_lossy(path)));
    if (index != 0 || it == s.icons.end() || !it->second.from_shell)
      return static_cast<std::int32_t>(0x80004005);  // E_FAIL
    large = add(s, Kind::Icon, it->second);
    return 0;
  }
  std::uint32_t extract_icon_ex(const std::u16string& path, std::int32_t index,
                                Handle& large) override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.icons.find(base::to_ascii_lowercase(base::utf16_to_utf8_lossy(path)));
    // Unlike sh_def_extract_icon, this ignores from_shell. The result is a count of icons, so 0
    // means failure here, where 0 means success there.
    if (index != 0 || it == s.icons.end()) return 0;
    large = add(s, Kind::Icon, it->second);
    return 1;
  }
  // The icon stays live and each bitmap it has becomes a new handle, so a caller may end up with
  // three handles to release: the icon, the colour and the mask.
  bool get_icon_info(Handle icon, IconBitmaps& bitmaps) override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.live.find(icon);
    if (it == s.live.end() || it->second.kind != Kind::Icon) return false;
    const sim_icons::SimIcon copy = it->second.icon;
    bitmaps.color = copy.color ? add(s, Kind::Color, copy) : 0;
    bitmaps.mask = copy.mask ? add(s, Kind::Mask, copy) : 0;
    return true;
  }
  bool get_bitmap_size(Handle bitmap, std::int32_t& width, std::int32_t& height) override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.live.find(bitmap);
    // An icon handle is refused, as only bitmaps have a size here. Both bitmaps report the icon's
    // width and height, not a size worked out from their pixel data.
    if (it == s.live.end() || it->second.kind == Kind::Icon) return false;
    width = it->second.icon.width;
    height = it->second.icon.height;
    return true;
  }
  // Copies the overlap of the requested area and the icon, and returns the number of rows
  // delivered. The caller's buffer must hold width * height * 4 bytes.
  std::int32_t get_dib_bits(Handle bitmap, std::int32_t width, std::int32_t height,
                            std::uint8_t* pixels) override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.live.find(bitmap);
    if (it == s.live.end() || it->second.kind == Kind::Icon) return 0;
    const sim_icons::SimIcon& icon = it->second.icon;
    const bool color = it->second.kind == Kind::Color;
    const std::vector<std::uint8_t>& source = color ? *icon.color : *icon.mask;
    std::int32_t rows = std::min(height, icon.height);
    // Lets a test simulate an incomplete read: one row fewer is copied and reported, so a 4-row
    // icon gives 3.
    if (color ? icon.short_color_read : icon.short_mask_read) rows -= 1;
    const std::int32_t w = std::min(width, icon.width);
    for (std::int32_t y = 0; y < rows; ++y) {
      for (std::int32_t x = 0; x < w; ++x) {
        // Source and destination rows have different lengths when the requested width is not the
        // icon's. For a 4-wide icon read at width 8, pixel (1, 2) moves from byte 36 to byte 68.
        const std::size_t from = (static_cast<std::size_t>(y) * icon.width + x) * 4u;
        const std::size_t to = (static_cast<std::size_t>(y) * width + x) * 4u;
        // Where the source data ends early, the destination bytes keep what the caller had in
        // them.
        if (from + 4 > source.size()) continue;
        for (int k = 0; k < 4; ++k) pixels[to + k] = source[from + k];
      }
    }
    return rows;
  }
  void delete_object(Handle bitmap) override { drop(bitmap, false); }
  void destroy_icon(Handle icon) override { drop(icon, true); }

 private:
  // The caller must already hold the state's mutex. It is not recursive, so locking it again here
  // would deadlock.
  static Handle add(sim_icons::State& s, Kind kind, const sim_icons::SimIcon& icon) {
    const Handle h = s.next++;
    s.live.emplace(h, sim_icons::Object{kind, icon});
    return h;
  }
  // Takes the lock itself, unlike add. The kind must match the call: an icon passed to
  // delete_object, or a bitmap passed to destroy_icon, stays live and so still shows in
  // live_handles. An unknown or already released handle changes nothing.
  static void drop(Handle h, bool icon) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.live.find(h);
    if (it != s.live.end() && (it->second.kind == Kind::Icon) == icon) s.live.erase(it);
  }
};

}  // namespace

IconSystem& icon_system() {
  static SimIconSystem system;
  return system;
}

}  // namespace quorvel::studio::icons
