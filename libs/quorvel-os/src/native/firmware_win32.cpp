// The firmware table through the system call.
#include <windows.h>

#include "quorvel/os/firmware.hpp"

namespace quorvel::os {

std::uint32_t get_system_firmware_table(std::uint32_t provider, std::uint32_t table_id,
                                        std::span<std::uint8_t> buffer) {
  // An empty span is passed as null with size 0, which asks the system for the needed size. The
  // result, including 0 on failure, is returned unchanged.
  return ::GetSystemFirmwareTable(static_cast<DWORD>(provider), static_cast<DWORD>(table_id),
                                  buffer.empty() ? nullptr : buffer.data(),
                                  static_cast<DWORD>(buffer.size()));
}

}  // namespace quorvel::os
