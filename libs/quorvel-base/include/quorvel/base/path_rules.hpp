#pragma once
// Which platform's rules a decision about paths and folders follows. The decisions take the rule
// set as a value, so that both sets compile and are tested on every platform; the program passes
// this platform's, `native_path_rules`.
#include <cstdint>

namespace quorvel::base {

enum class PathRules : std::uint8_t { Windows, Posix };

#ifdef _WIN32
inline constexpr PathRules native_path_rules = PathRules::Windows;
#else
inline constexpr PathRules native_path_rules = PathRules::Posix;
#endif

}  // namespace quorvel::base
