#pragma once
// Unicode tables generated at build time (tools/gen_unicode_tables.py); all sorted by code point.

#include <cstdint>
#include <span>

namespace quorvel::base::unicode {

// Code points first, first + stride, ... (count of them) map to code point + delta.
struct CaseRun {
  char32_t first;
  std::int32_t delta;
  std::uint16_t count;
  std::uint8_t stride;
};

// A full case mapping to one to three code points (unused slots are 0).
struct SpecialCase {
  char32_t code;
  char32_t to[3];
};

// An inclusive range of code points.
struct CodeRange {
  char32_t first;
  char32_t last;
};

extern const std::span<const CaseRun> simple_lower;
extern const std::span<const CaseRun> simple_upper;
// Full mappings that differ from the simple ones (unconditional entries of SpecialCasing).
extern const std::span<const SpecialCase> special_lower;
extern const std::span<const SpecialCase> special_upper;
extern const std::span<const CodeRange> white_space;
extern const std::span<const CodeRange> cased;
extern const std::span<const CodeRange> case_ignorable;

}  // namespace quorvel::base::unicode
