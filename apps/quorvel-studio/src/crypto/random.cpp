/*
 * Draws bytes from the given source and returns lowercase hex, or nothing when the source is unset
 * or fails.
 */
#include "quorvel/studio/crypto/random.hpp"

#include <vector>

#include "quorvel/base/hex.hpp"

namespace quorvel::studio::crypto {

std::optional<std::string> random_hex_token(std::size_t bytes, const RandomSource& source) {
  std::vector<std::uint8_t> drawn(bytes);
  if (!source || !source(drawn)) return std::nullopt;
  return base::hex_lower(drawn);
}

}  // namespace quorvel::studio::crypto
