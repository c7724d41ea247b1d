#pragma once
// COM as the ASIO driver loader uses it: join or leave a single-threaded apartment, parse a class
// id, create an in-process object whose interface id is its class id. HRESULTs stay int32_t.
// Windows: ole32 (asio_com_win32.cpp). Linux: a class table holding the simulated driver.
#include <cstdint>
#include <string>

#include "quorvel/engine/asio_iasio.hpp"

namespace quorvel::engine::native {

// CoInitializeEx(null, COINIT_APARTMENTTHREADED).
std::int32_t asio_com_initialize_sta();
void asio_com_uninitialize();
// CLSIDFromString over a zero-terminated UTF-16 text.
std::int32_t clsid_from_string(const std::u16string& text, iasio::Guid& clsid);
// CoCreateInstance(clsid, null, CLSCTX_INPROC_SERVER, clsid, out).
std::int32_t create_asio_driver(const iasio::Guid& clsid, iasio::IAsio** driver);

}  // namespace quorvel::engine::native
