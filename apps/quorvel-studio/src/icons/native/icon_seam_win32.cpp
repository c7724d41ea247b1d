// The icon layer over the Windows shell and GDI. Each method is one system call, or the few a
// call needs around it (the screen's device context around GetDIBits).
#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include "quorvel/studio/icons/icon_seam.hpp"

namespace quorvel::studio::icons {
namespace {

// The cast works because wchar_t has 16 bits on Windows. The pointer is into the string, so it is
// good only while that string lives unchanged.
const wchar_t* wide(const std::u16string& s) {
  return reinterpret_cast<const wchar_t*>(s.c_str());
}

// Handles cross the seam as integers; this and from_handle convert them to and from the Windows
// pointer types, a null handle becoming 0.
template <class H>
H to_handle(Handle h) {
  return reinterpret_cast<H>(h);
}
template <class H>
Handle from_handle(H h) {
  return reinterpret_cast<Handle>(h);
}

class WinIconSystem final : public IconSystem {
 public:
  std::int32_t sh_def_extract_icon(const std::u16string& path, std::int32_t index,
                                   std::uint32_t flags, std::uint32_t size,
                                   Handle& large) override {
    HICON icon = nullptr;
    // The size argument carries the large icon's size in its low word and the small icon's in its
    // high word. No small icon is requested, so the high word is cleared.
    HRESULT hr = SHDefExtractIconW(wide(path), index, flags, &icon, nullptr, size & 0xFFFFu);
    large = from_handle(icon);
    return hr;
  }
  std::uint32_t extract_icon_ex(const std::u16string& path, std::int32_t index,
                                Handle& large) override {
    HICON icon = nullptr;
    // Asks for one large icon at most. Passing null for the small one avoids creating an icon that
    // would have to be destroyed.
    UINT count = ExtractIconExW(wide(path), index, &icon, nullptr, 1);
    large = from_handle(icon);
    return count;
  }
  bool get_icon_info(Handle icon, IconBitmaps& bitmaps) override {
    // GetIconInfo creates new bitmaps that the caller owns and must release through delete_object.
    // A monochrome icon has no colour bitmap, which arrives as 0.
    ICONINFO info{};
    if (!GetIconInfo(to_handle<HICON>(icon), &info)) return false;
    bitmaps.color = from_handle(info.hbmColor);
    bitmaps.mask = from_handle(info.hbmMask);
    return true;
  }
  bool get_bitmap_size(Handle bitmap, std::int32_t& width, std::int32_t& height) override {
    BITMAP bm{};
    // Holds where pointers have 64 bits; a 32-bit build stops here.
    static_assert(sizeof(BITMAP) == 32);
    if (GetObjectW(to_handle<HBITMAP>(bitmap), sizeof(bm), &bm) == 0) return false;
    width = bm.bmWidth;
    height = bm.bmHeight;
    return true;
  }
  std::int32_t get_dib_bits(Handle bitmap, std::int32_t width, std::int32_t height,
                            std::uint8_t* pixels) override {
    // At 32 bits per pixel a row needs no padding, so the pixel buffer must hold exactly width *
    // height * 4 bytes, in blue, green, red, alpha order.
    BITMAPINFO request{};
    request.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    static_assert(sizeof(BITMAPINFOHEADER) == 40);
    request.bmiHeader.biWidth = width;
    request.bmiHeader.biHeight = -height;  // top-down rows
    request.bmiHeader.biPlanes = 1;
    request.bmiHeader.biBitCount = 32;
    request.bmiHeader.biCompression = BI_RGB;
    // GetDIBits needs a device context even for a bitmap in memory. The screen's is borrowed and
    // must be given back, whether or not the read worked; a failed read returns 0 rows.
    HDC screen = GetDC(nullptr);
    const int rows = GetDIBits(screen, to_handle<HBITMAP>(bitmap), 0, static_cast<UINT>(height),
                               pixels, &request, DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    return rows;
  }
  void delete_object(Handle bitmap) override { DeleteObject(to_handle<HGDIOBJ>(bitmap)); }
  void destroy_icon(Handle icon) override { DestroyIcon(to_handle<HICON>(icon)); }
};

}  // namespace

IconSystem& icon_system() {
  static WinIconSystem system;
  return system;
}

}  // namespace quorvel::studio::icons
