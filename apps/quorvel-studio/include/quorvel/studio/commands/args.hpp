#pragma once
// The argument readers of the page's commands and the texts with which a call is rejected before
// its command runs. Each command declares its arguments once, as a struct whose `fields()` name
// the keys in reading order; `read_args` fills it through `read_arg`, one key after another, and
// the first missing or ill-typed key rejects the call.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "quorvel/base/json_value.hpp"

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

// What an argument is checked for beyond its JSON type, where it is read, before any command sees
// it.
enum class ArgCheck : std::uint8_t {
  None,
  // A text (or each text of a list) that names a file or a folder: the NUL character is refused.
  // The system's calls end a path at the first NUL, so the rest would be shown, stored and
  // compared but never used.
  Path,
  // A number of decibels that a gain is made from: from -max_gain_db to +max_gain_db (200).
  Decibels,
  // A plug-in's name or vendor: at most as long as its class record holds (64 UTF-16 units). A
  // longer one comes from no plug-in, and would be stored in rack.json and shown in every status.
  ClassText,
};

// "a path cannot contain the NUL character (U+0000)".
std::string path_with_nul_text();
// "a plug-in's name or vendor has at most 64 UTF-16 units, as its class record holds it; this one
// has 16777216".
std::string class_text_too_long_text(std::size_t units);

struct ArgSpec {
  std::string_view key;
  ArgType type;
  // Text, TextOrNull: the longest text taken, in bytes (0: no limit). Audio endpoint names take
  // max_device_name_bytes.
  std::size_t max_bytes = 0;
  ArgCheck check = ArgCheck::None;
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

// Reads every argument of the list in order; the first failure's text.
std::expected<std::vector<ArgValue>, std::string> read_arg_values(const ArgBody& body,
                                                                  std::string_view command,
                                                                  std::span<const ArgSpec> specs);

// One argument of a command's argument struct `A`: its key, the member it fills, for texts the
// longest text taken (0: no limit), and its check. The member's type gives the argument's type.
template <class A, class M>
struct ArgField {
  using type = M;
  std::string_view key;
  M A::*member;
  std::size_t max_bytes = 0;
  ArgCheck check = ArgCheck::None;
};

template <class M>
constexpr ArgType arg_type_of() {
  if constexpr (std::is_same_v<M, std::string>)
    return ArgType::Text;
  else if constexpr (std::is_same_v<M, std::optional<std::string>>)
    return ArgType::TextOrNull;
  else if constexpr (std::is_same_v<M, bool>)
    return ArgType::Bool;
  else if constexpr (std::is_same_v<M, float>)
    return ArgType::Number;
  else if constexpr (std::is_same_v<M, double>)
    return ArgType::Number64;
  else if constexpr (std::is_same_v<M, std::uint64_t>)
    return ArgType::Unsigned;
  else if constexpr (std::is_same_v<M, std::uint32_t>)
    return ArgType::U32;
  else if constexpr (std::is_same_v<M, std::int32_t>)
    return ArgType::I32;
  else if constexpr (std::is_same_v<M, std::vector<std::string>>)
    return ArgType::TextList;
  else if constexpr (std::is_same_v<M, std::vector<std::uint32_t>>)
    return ArgType::U32List;
  else {
    static_assert(std::is_same_v<M, base::json::Value>, "no argument type for this member");
    return ArgType::AnyJson;
  }
}

// The argument list of struct `A`, in reading order: what `A::fields()` declares.
template <class A>
inline constexpr auto arg_specs = std::apply(
    [](const auto&... f) {
      return std::array<ArgSpec, sizeof...(f)>{
          ArgSpec{f.key, arg_type_of<typename std::remove_cvref_t<decltype(f)>::type>(),
                  f.max_bytes, f.check}...};
    },
    A::fields());

// Reads the arguments of struct `A` in the order of its fields; the first failure's text.
template <class A>
std::expected<A, std::string> read_args(const ArgBody& body, std::string_view command) {
  auto values = read_arg_values(body, command, arg_specs<A>);
  if (!values) return std::unexpected(std::move(values.error()));
  A out{};
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((out.*f.member =
              std::get<typename std::remove_cvref_t<decltype(f)>::type>(std::move((*values)[i++]))),
         ...);
      },
      A::fields());
  return out;
}

}  // namespace quorvel::studio::commands
