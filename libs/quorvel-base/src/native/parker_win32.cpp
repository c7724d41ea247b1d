// Windows address wait: WaitOnAddress / WakeByAddressSingle on the parker's 32-bit state word.
#include <windows.h>

#include "quorvel/base/parker.hpp"

namespace quorvel::base::native {

void wait_on_address(std::atomic<std::int32_t>& word, std::int32_t expected,
                     std::chrono::nanoseconds limit) {
  // Whole milliseconds, rounded up so that a short rest of the limit still sleeps.
  const auto ms = (limit.count() + 999'999) / 1'000'000;
  const DWORD wait = ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
  WaitOnAddress(reinterpret_cast<volatile VOID*>(&word), &expected, sizeof expected, wait);
}

void wake_address(std::atomic<std::int32_t>& word) {
  WakeByAddressSingle(reinterpret_cast<PVOID>(&word));
}

}  // namespace quorvel::base::native
