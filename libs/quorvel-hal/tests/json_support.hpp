#pragma once
// Helpers shared by the record tests: JSON text to a value, and the reader's message of a value.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quorvel/base/json.hpp"

namespace quorvel::hal::testing {

inline base::json::Value value_of(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v.has_value()) << "test input is no JSON: " << text;
  return v ? std::move(*v) : base::json::Value();
}

// The message of a failed read, or "ok".
template <class R>
std::string message_of(const R& result) {
  return result ? std::string("ok") : result.error().message;
}

}  // namespace quorvel::hal::testing
