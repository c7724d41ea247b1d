#pragma once
// The handle of the Linux stand-in for application icons: tests shape its files and icons and
// read back the handles it holds and the sizes it was asked (icon_seam_sim.cpp implements it).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::studio::icons {

#ifndef _WIN32
// The Linux stand-in's files and their icons.
namespace sim_icons {

struct SimIcon {
  std::int32_t width = 4;
  std::int32_t height = 4;
  // Blue-green-red-alpha rows, top to bottom; none: a monochrome icon (mask only).
  std::optional<std::vector<std::uint8_t>> color;
  // The mask read as 32-bit pixels (black: opaque); none: no mask bitmap.
  std::optional<std::vector<std::uint8_t>> mask;
  bool from_shell = true;         // false: only the fallback ExtractIconExW finds it
  bool short_color_read = false;  // GetDIBits delivers one row too few for the colour bitmap
  bool short_mask_read = false;   // ... for the mask
};

// The built-in files: "C:\Program Files\Demo\alpha.exe" (its own alpha), "C:\Program
// Files\Demo\masked.exe" (all alpha 0, with a mask), "C:\Program Files\Demo\mono.exe" (mask only)
// and "C:\Program Files\Demo\old.exe" (found only by the fallback, 32 x 32).
void reset();
// Icon and bitmap handles not released.
std::size_t live_handles();
// The size asked of SHDefExtractIconW by its last call.
std::uint32_t last_requested_size();

}  // namespace sim_icons
#endif

}  // namespace quorvel::studio::icons
