#pragma once
// The operating system's cryptographic random source, as a function that callers can be given in
// its place (tests inject a failing or a fixed source).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace quorvel::studio::crypto {

// Fills `out` with random bytes; false when the source failed (the bytes are then unspecified).
using RandomSource = std::function<bool(std::span<std::uint8_t> out)>;

// The operating system's source (getrandom; BCryptGenRandom on Windows).
bool system_random(std::span<std::uint8_t> out);

// `bytes` bytes from `source` (the operating system's unless one is given) as lower-case
// hexadecimal, two digits a byte; nothing when the source failed or there is none.
std::optional<std::string> random_hex_token(std::size_t bytes,
                                            const RandomSource& source = system_random);

}  // namespace quorvel::studio::crypto
