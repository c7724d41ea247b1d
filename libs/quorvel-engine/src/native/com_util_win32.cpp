/*
 * Enters and leaves the multithreaded COM apartment, and passes text between wchar_t and char16_t
 * by a cast, as both are 16 bits wide on Windows.
 */
#include "native/com_util_win32.hpp"

#include <objbase.h>

namespace quorvel::engine::native {

HResult mta_enter() {
  return CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

void mta_leave() {
  CoUninitialize();
}

std::u16string from_wide(const wchar_t* text) {
  if (text == nullptr) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(text));
}

const wchar_t* wide(const std::u16string& s) {
  return reinterpret_cast<const wchar_t*>(s.c_str());
}

}  // namespace quorvel::engine::native
