#include "quorvel/studio/crypto/random.hpp"

#include <vector>

namespace quorvel::studio::crypto {

std::optional<std::string> random_hex_token(std::size_t bytes) {
  std::vector<std::uint8_t> drawn(bytes);
  if (!system_random(drawn)) return std::nullopt;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (const std::uint8_t b : drawn) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

}  // namespace quorvel::studio::crypto
