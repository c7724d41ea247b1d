/*
 * Turns the JSON arguments of a page command into typed values, guided by the command's list of
 * ArgSpec entries. arg_body parses the text once; read_arg_values then walks the specs in order,
 * and read_arg finds each key, converts its value by the spec's type and applies the spec's limit
 * and check. The first argument that fails ends the reading, and its message becomes the error.
 * The message functions build on invalid_args_text, so a refused argument is reported with its key
 * and command.
 */
#include "quorvel/studio/commands/args.hpp"

#include <fmt/format.h>

#include "quorvel/base/json.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/engine/duplex_shared.hpp"
#include "quorvel/rack/text.hpp"

namespace json = quorvel::base::json;

namespace quorvel::studio::commands {
namespace {

// Wraps the converted value in the variant under exactly the type T. The limit and the checks look
// the value up by that type with std::get_if, so a change of T here silently switches them off.
template <class T>
std::expected<ArgValue, std::string> read_as(const json::Value& v, std::string_view command,
                                             std::string_view key) {
  auto read = json::from_value<T>(v);
  if (!read) return std::unexpected(invalid_args_text(key, command, read.error().message));
  return ArgValue(std::move(*read));
}

// A text longer than its argument's limit (max_bytes) is refused; device names have one.
std::expected<ArgValue, std::string> limited(std::expected<ArgValue, std::string> read,
                                             std::string_view command, const ArgSpec& spec) {
  // A limit of 0 means none. The size counts bytes, not characters, and the limit itself is
  // allowed: with max_bytes 10, ten bytes pass and eleven are refused.
  if (!read || spec.max_bytes == 0) return read;
  const std::string* text = std::get_if<std::string>(&*read);
  // An optional text is measured only when it holds one; for null, the pointer stays null and no
  // limit applies.
  if (const auto* maybe = std::get_if<std::optional<std::string>>(&*read); maybe && *maybe)
    text = &**maybe;
  if (text != nullptr && text->size() > spec.max_bytes)
    return std::unexpected(
        invalid_args_text(spec.key, command, device_name_too_long_text(text->size())));
  return read;
}

// The value as the argument's type.
std::expected<ArgValue, std::string> read_typed(const json::Value& v, std::string_view command,
                                                const ArgSpec& spec) {
  switch (spec.type) {
    case ArgType::Text:
      return limited(read_as<std::string>(v, command, spec.key), command, spec);
    case ArgType::TextOrNull:
      return limited(read_as<std::optional<std::string>>(v, command, spec.key), command, spec);
    case ArgType::Bool:
      return read_as<bool>(v, command, spec.key);
    case ArgType::Number:
      return read_as<float>(v, command, spec.key);
    case ArgType::Number64:
      return read_as<double>(v, command, spec.key);
    case ArgType::Unsigned:
      return read_as<std::uint64_t>(v, command, spec.key);
    case ArgType::U32:
      return read_as<std::uint32_t>(v, command, spec.key);
    case ArgType::I32:
      return read_as<std::int32_t>(v, command, spec.key);
    case ArgType::TextList:
      return read_as<std::vector<std::string>>(v, command, spec.key);
    case ArgType::U32List:
      return read_as<std::vector<std::uint32_t>>(v, command, spec.key);
    case ArgType::AnyJson:
      // Copies the value as it stands, so the parsed body keeps its own and the command interprets
      // the JSON itself.
      return ArgValue(v);
  }
  // Reached only when the type matches none of the cases above, since each of them returns.
  return std::unexpected(missing_key_text(command, spec.key));
}

// Searches the full length of the view. Windows path functions stop at the first NUL, so a longer
// text would otherwise name a different, shorter path.
bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// The argument's own check on a value of the right type.
std::expected<ArgValue, std::string> checked(std::expected<ArgValue, std::string> read,
                                             const json::Value& v, std::string_view command,
                                             const ArgSpec& spec) {
  if (!read) return read;
  switch (spec.check) {
    case ArgCheck::None:
      break;
    // Covers the three shapes a path argument can have: a text, an optional text and a list. One
    // bad entry refuses the whole list.
    case ArgCheck::Path: {
      bool nul = false;
      if (const auto* text = std::get_if<std::string>(&*read)) nul = holds_nul(*text);
      if (const auto* maybe = std::get_if<std::optional<std::string>>(&*read); maybe && *maybe)
        nul = holds_nul(**maybe);
      if (const auto* list = std::get_if<std::vector<std::string>>(&*read))
        for (const std::string& text : *list) nul = nul || holds_nul(text);
      if (nul) return std::unexpected(invalid_args_text(spec.key, command, path_with_nul_text()));
      break;
    }
    case ArgCheck::Decibels: {
      // The range is tested for arguments of type Number; for another type the pointer is null and
      // the value passes.
      const float* db = std::get_if<float>(&*read);
      // NaN fails both comparisons; 1e39 is an infinity as a 32-bit float.
      if (db != nullptr && !(*db >= -engine::max_gain_db && *db <= engine::max_gain_db))
        return std::unexpected(invalid_args_text(
            spec.key, command,
            json::text::invalid_value(json::text::describe(v),
                                      fmt::format("a gain from {} to {} dB", -engine::max_gain_db,
                                                  engine::max_gain_db))));
      break;
    }
    case ArgCheck::ClassText: {
      const auto* text = std::get_if<std::string>(&*read);
      // Counts UTF-16 units, not bytes or characters: a character beyond U+FFFF is four bytes in
      // UTF-8 but two units here. Exactly class_text_units units still pass.
      const std::size_t units = text != nullptr ? base::utf16_length(*text) : 0;
      if (units > rack::class_text_units)
        return std::unexpected(
            invalid_args_text(spec.key, command, class_text_too_long_text(units)));
      break;
    }
  }
  return read;
}

}  // namespace

std::string path_with_nul_text() {
  return "a path cannot contain the NUL character (U+0000)";
}

std::string class_text_too_long_text(std::size_t units) {
  return fmt::format(
      "a plug-in's name or vendor has at most {} UTF-16 units, as its class record holds it; "
      "this one has {}",
      rack::class_text_units, units);
}

// Text that does not parse is not reported here. The JSON stays at its default, so read_arg later
// reports a missing key, or null for an optional text. A bytes payload is not parsed at all; the
// flag makes read_arg refuse it.
ArgBody arg_body(std::string_view args_json, bool bytes) {
  ArgBody body;
  body.bytes = bytes;
  if (!bytes) {
    auto parsed = json::parse(args_json);
    if (parsed) body.json = std::move(*parsed);
  }
  return body;
}

// Prints max_device_name_bytes, while the comparison in limited uses the spec's max_bytes; the two
// have to be the same number for the message to be true.
std::string device_name_too_long_text(std::size_t bytes) {
  return fmt::format("a device name has at most {} bytes; this one has {}", max_device_name_bytes,
                     bytes);
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

// The parameters come as command, key, the reverse of invalid_args_text. Both are string views, so
// a swapped call compiles and merely yields a wrong message. For command "autostart_set" and key
// "on" the text ends in "command autostart_set missing required key on".
std::string missing_key_text(std::string_view command, std::string_view key) {
  return invalid_args_text(key, command,
                           fmt::format("command {} missing required key {}", command, key));
}

std::string bytes_body_text(std::string_view command, std::string_view key) {
  return invalid_args_text(
      key, command,
      fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                  command, key));
}

std::string state_not_managed_text(std::string_view param, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      param, command);
}

std::expected<ArgValue, std::string> read_arg(const ArgBody& body, std::string_view command,
                                              const ArgSpec& spec) {
  if (body.bytes) return std::unexpected(bytes_body_text(command, spec.key));
  // JSON that is no object, such as an array, is treated as an object without the key.
  const json::Value* v = body.json.is_object() ? body.json.find(spec.key) : nullptr;
  if (v == nullptr) {
    // Leaving out an optional text means the same as sending null. This is the only type that may
    // be absent, and there is nothing to check in it.
    if (spec.type == ArgType::TextOrNull) return ArgValue(std::optional<std::string>{});
    return std::unexpected(missing_key_text(command, spec.key));
  }
  // The raw JSON value goes along to the check because the gain message describes what the page
  // sent, not the rounded float.
  return checked(read_typed(*v, command, spec), *v, command, spec);
}

// The value at index i belongs to the spec at index i, which lets a caller match them by position.
std::expected<std::vector<ArgValue>, std::string> read_arg_values(const ArgBody& body,
                                                                  std::string_view command,
                                                                  std::span<const ArgSpec> specs) {
  std::vector<ArgValue> values;
  values.reserve(specs.size());
  for (const ArgSpec& spec : specs) {
    auto v = read_arg(body, command, spec);
    if (!v) return std::unexpected(std::move(v.error()));
    values.push_back(std::move(*v));
  }
  return values;
}

}  // namespace quorvel::studio::commands
