// In-process COM creation of ASIO drivers.
#include <objbase.h>
#include <windows.h>

#include <cstring>

#include "native/asio_com_seam.hpp"

namespace quorvel::engine::native {

// The functions below copy ids between the two types byte for byte, so their sizes must agree.
static_assert(sizeof(GUID) == sizeof(iasio::Guid));

std::int32_t asio_com_initialize_sta() {
  return static_cast<std::int32_t>(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

void asio_com_uninitialize() {
  CoUninitialize();
}

std::int32_t clsid_from_string(const std::u16string& text, iasio::Guid& clsid) {
  GUID guid{};
  // The cast holds because wchar_t is 16 bits wide on Windows, as char16_t is. On failure `clsid`
  // keeps its old value.
  const HRESULT hr = CLSIDFromString(reinterpret_cast<LPCOLESTR>(text.c_str()), &guid);
  if (SUCCEEDED(hr)) std::memcpy(&clsid, &guid, sizeof guid);
  return static_cast<std::int32_t>(hr);
}

std::int32_t create_asio_driver(const iasio::Guid& clsid, iasio::IAsio** driver) {
  GUID guid;
  std::memcpy(&guid, &clsid, sizeof guid);
  void* object = nullptr;
  // `object` starts null and is passed on whatever the result, so the caller gets null when
  // creation fails.
  const HRESULT hr = CoCreateInstance(guid, nullptr, CLSCTX_INPROC_SERVER, guid, &object);
  *driver = static_cast<iasio::IAsio*>(object);
  return static_cast<std::int32_t>(hr);
}

}  // namespace quorvel::engine::native
