// Linux address wait: the futex system call on the parker's 32-bit state word.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "quorvel/base/parker.hpp"

namespace quorvel::base::native {

// The futex calls are handed the atomic's own address as a plain 32-bit integer, so the atomic
// must hold nothing besides its value.
static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(std::int32_t));

void wait_on_address(std::atomic<std::int32_t>& word, std::int32_t expected,
                     std::chrono::nanoseconds limit) {
  const auto ns = limit.count();
  // FUTEX_WAIT takes a relative time; 1.5 s becomes 1 s and 500,000,000 ns.
  timespec relative{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // The kernel sleeps only while the word still equals expected, so a change made just before the
  // call is not slept through. The result is dropped, so the caller must read the word again.
  syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
          &relative, nullptr, 0);
}

void wake_address(std::atomic<std::int32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}

}  // namespace quorvel::base::native
