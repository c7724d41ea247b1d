#pragma once
// The one failure value of the JSON layer: a message, and where reading stopped when the input was
// text.

#include <cstddef>
#include <expected>
#include <string>

namespace quorvel::base::json {

struct Error {
  // The reader's or writer's message, such as "missing field `slots`".
  std::string message;
  // 1-based line and byte column where reading stopped; both 0 when the input was no text (a value
  // read from memory, or a writer failure).
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const noexcept { return line != 0; }
  // The full failure text: the message, followed by " at line {} column {}" when it has a place.
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace quorvel::base::json
