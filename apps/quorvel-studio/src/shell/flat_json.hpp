#pragma once
// The shell's own small JSON needs: reading the flat option objects of its built-in operations
// (text, number, true/false/null values only) and writing JSON strings.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::studio::shell::flat_json {

using Value = std::variant<std::nullptr_t, bool, double, std::string>;
using Object = std::map<std::string, Value, std::less<>>;

// Parses one object such as {"factor":1.2,"title":"x"}; nested values are refused.
std::optional<Object> parse_object(std::string_view text);
std::string quote(std::string_view text);

std::optional<std::string> get_text(const Object& o, std::string_view key);
std::optional<double> get_number(const Object& o, std::string_view key);
bool get_flag(const Object& o, std::string_view key);

}  // namespace quorvel::studio::shell::flat_json
