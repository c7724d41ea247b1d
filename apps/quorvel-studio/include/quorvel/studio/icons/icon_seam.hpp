#pragma once
// The seam of application icons: the shell's icon extraction and the GDI calls that read an
// icon's bitmaps as 32-bit pixels. Handles are kept as integers (HICON, HBITMAP); the checks for
// null and all-ones handles, the pixel conversions and the encoding live above the seam.
//
// Windows implements it in icon_seam_win32.cpp; Linux has a stand-in with a few small icons
// (icon_seam_sim.cpp) that tests shape through quorvel/studio/testing/icon_sim.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::studio::icons {

using Handle = std::uintptr_t;
inline constexpr Handle all_ones_handle = ~Handle{0};

// GetIconInfo's two bitmaps (0 when absent).
struct IconBitmaps {
  Handle color = 0;
  Handle mask = 0;
};

class IconSystem {
 public:
  virtual ~IconSystem() = default;
  // SHDefExtractIconW(path, index, flags, &large, no small icon, large size `size`): an HRESULT.
  virtual std::int32_t sh_def_extract_icon(const std::u16string& path, std::int32_t index,
                                           std::uint32_t flags, std::uint32_t size,
                                           Handle& large) = 0;
  // ExtractIconExW(path, index, &large, no small icon, 1): the number of icons extracted.
  virtual std::uint32_t extract_icon_ex(const std::u16string& path, std::int32_t index,
                                        Handle& large) = 0;
  virtual bool get_icon_info(Handle icon, IconBitmaps& bitmaps) = 0;
  // GetObjectW into a BITMAP: its bmWidth and bmHeight; false when the call fails.
  virtual bool get_bitmap_size(Handle bitmap, std::int32_t& width, std::int32_t& height) = 0;
  // GetDC(no window), GetDIBits for rows 0 to height - 1 with the top-down 32-bit BI_RGB request
  // and DIB_RGB_COLORS into `pixels` (width * height * 4 bytes), ReleaseDC: the rows copied.
  virtual std::int32_t get_dib_bits(Handle bitmap, std::int32_t width, std::int32_t height,
                                    std::uint8_t* pixels) = 0;
  virtual void delete_object(Handle bitmap) = 0;
  virtual void destroy_icon(Handle icon) = 0;
};

// The process's icon layer (the Windows shell, or the Linux stand-in).
IconSystem& icon_system();

}  // namespace quorvel::studio::icons
