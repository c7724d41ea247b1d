#pragma once
// The argument readers of the page's commands and the texts with which a call is rejected before
// its command runs. Every command reads its arguments through `read_arg`, one key after another in
// the order of the command table; the first missing or ill-typed key rejects the call.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvel/base/json.hpp"

namespace quorvel::studio::commands {

// JSON text of the reply, or the rejection text.
using CommandAnswer = std::expected<std::string, std::string>;

enum class ArgType : std::uint8_t {
  Text,        // a string
  TextOrNull,  // a string or null; a missing key (or a body that is no object) reads as none
  Bool,
  Number,    // any JSON number, as the nearest 32-bit float
  Number64,  // any JSON number, as a 64-bit float
  Unsigned,  // an integer 0 .. 2^64 - 1
  U32,       // an integer 0 .. 4,294,967,295
  I32,       // an integer -2,147,483,648 .. 2,147,483,647
  TextList,  // an array of strings
  U32List,   // an array of unsigned 32-bit integers
  AnyJson,   // any value, null included; the key must be present
};

// The longest audio endpoint name a command takes, in bytes of UTF-8; every real endpoint name is
// far shorter. A longer one is refused with device_name_too_long_text before anything is sent.
inline constexpr std::size_t max_device_name_bytes = 512;
// "a device name has at most 512 bytes; this one has 10485760".
std::string device_name_too_long_text(std::size_t bytes);

struct ArgSpec {
  std::string_view key;
  ArgType type;
  // Text, TextOrNull: the longest text taken, in bytes (0: no limit). Audio endpoint names take
  // max_device_name_bytes.
  std::size_t max_bytes = 0;
};

using ArgValue = std::variant<std::string, std::optional<std::string>, bool, float, double,
                              std::uint64_t, std::uint32_t, std::int32_t, std::vector<std::string>,
                              std::vector<std::uint32_t>, base::json::Value>;

// A call's argument body: parsed JSON, or the raw bytes the page sent instead.
struct ArgBody {
  base::json::Value json;  // null when the text was no JSON
  bool bytes = false;
};

// The body of a call from its JSON text or its raw bytes.
ArgBody arg_body(std::string_view args_json, bool bytes);

// "invalid args `{key}` for command `{command}`: {message}".
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view message);
// The argument error of a key that is missing (or of a body that is no object).
std::string missing_key_text(std::string_view command, std::string_view key);
// The argument error of a key read from a raw byte body.
std::string bytes_body_text(std::string_view command, std::string_view key);
// The shell's text for a managed state that is not registered, naming the command's parameter
// ("s" or "g") and the command.
std::string state_not_managed_text(std::string_view param, std::string_view command);

// Reads one argument of `command` from the body; the rejection text on failure.
std::expected<ArgValue, std::string> read_arg(const ArgBody& body, std::string_view command,
                                              const ArgSpec& spec);

// The arguments of one call, read in table order, taken by position.
class Args {
 public:
  Args() = default;
  explicit Args(std::vector<ArgValue> values) : values_(std::move(values)) {}

  const std::string& text(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
  const std::optional<std::string>& text_or_null(std::size_t i) const {
    return std::get<std::optional<std::string>>(values_.at(i));
  }
  bool flag(std::size_t i) const { return std::get<bool>(values_.at(i)); }
  float f32(std::size_t i) const { return std::get<float>(values_.at(i)); }
  double f64(std::size_t i) const { return std::get<double>(values_.at(i)); }
  std::uint64_t u64(std::size_t i) const { return std::get<std::uint64_t>(values_.at(i)); }
  std::uint32_t u32(std::size_t i) const { return std::get<std::uint32_t>(values_.at(i)); }
  std::int32_t i32(std::size_t i) const { return std::get<std::int32_t>(values_.at(i)); }
  const std::vector<std::string>& texts(std::size_t i) const {
    return std::get<std::vector<std::string>>(values_.at(i));
  }
  const std::vector<std::uint32_t>& u32s(std::size_t i) const {
    return std::get<std::vector<std::uint32_t>>(values_.at(i));
  }
  const base::json::Value& json(std::size_t i) const {
    return std::get<base::json::Value>(values_.at(i));
  }
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<ArgValue> values_;
};

// Reads every argument of the list in order; the first failure's text.
std::expected<Args, std::string> read_args(const ArgBody& body, std::string_view command,
                                           std::span<const ArgSpec> specs);

}  // namespace quorvel::studio::commands
