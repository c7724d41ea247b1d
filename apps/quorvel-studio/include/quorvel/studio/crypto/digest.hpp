/*
 * Turns a whole in-memory input, bytes or text, into its 32-byte digest.
 */
#pragma once
// SHA-256 over libgcrypt.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel::studio::crypto {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::span<const std::uint8_t> bytes);
// A string literal lands here, cut at its first NUL.
Sha256 sha256(std::string_view bytes);

}  // namespace quorvel::studio::crypto
