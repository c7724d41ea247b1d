#include "quorvel/studio/crypto/random.hpp"

#include <gcrypt.h>

#include "gcrypt_init.hpp"

namespace quorvel::studio::crypto {

bool system_random(std::span<std::uint8_t> out) {
  if (!detail::gcrypt_ready()) return false;
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
  return true;
}

}  // namespace quorvel::studio::crypto
