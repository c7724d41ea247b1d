// The multimedia class scheduler: AvSetMmThreadCharacteristicsW("Pro Audio") and its revert.
#include <windows.h>
// after windows.h
#include <avrt.h>

#include "quorvel/studio/focus/focus_worker.hpp"

namespace quorvel::studio::focus {

ProAudioSeam platform_pro_audio() {
  return {
      []() -> std::optional<std::uintptr_t> {
        DWORD index = 0;
        HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &index);
        if (task == nullptr) return std::nullopt;
        return reinterpret_cast<std::uintptr_t>(task);
      },
      [](std::uintptr_t task) { AvRevertMmThreadCharacteristics(reinterpret_cast<HANDLE>(task)); }};
}

}  // namespace quorvel::studio::focus
