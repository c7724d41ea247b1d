// The system's random source on Linux: the kernel's getrandom, which blocks only until the pool
// has been seeded once after boot.
#include <sys/random.h>

#include <cerrno>

#include "quorvel/studio/crypto/crypto.hpp"

namespace quorvel::studio::crypto {

bool system_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace quorvel::studio::crypto
