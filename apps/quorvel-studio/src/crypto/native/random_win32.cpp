// The system's random source on Windows: the system-preferred generator of CNG.
#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <limits>

#include "quorvel/studio/crypto/crypto.hpp"

namespace quorvel::studio::crypto {

bool system_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t left = out.size() - done;
    const ULONG n = left > std::numeric_limits<ULONG>::max() ? std::numeric_limits<ULONG>::max()
                                                             : static_cast<ULONG>(left);
    if (::BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
      return false;
    done += n;
  }
  return true;
}

}  // namespace quorvel::studio::crypto
