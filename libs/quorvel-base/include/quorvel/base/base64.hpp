#pragma once
// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding, no line breaks) with a lenient decoder.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::base {

// Every 3 bytes give 4 characters; a final 1 or 2 bytes give 2 or 3 characters and "==" or "=".
std::string base64_encode(std::span<const std::uint8_t> bytes);
// The bytes of a text, encoded the same way.
std::string base64_encode(std::string_view bytes);

// Lenient decoding: tab, line feed, form feed, carriage return and space are skipped anywhere;
// the first "=" ends the input (it and everything after it are ignored); leftover bits at the
// end are dropped, so neither padding nor a length that is a multiple of 4 is required. Any other
// character outside the alphabet (the URL-safe "-" and "_" included) gives none.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace quorvel::base
