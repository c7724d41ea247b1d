/*
 * Renders a rack error in two forms: a sentence for people, and a constructor-like form with
 * quoted fields for diagnostics.
 */
#include "quorvel/rack/rack_error.hpp"

namespace quorvel::rack {

namespace {

// Escapes only quotes and backslashes, so a"b becomes "a\"b"; line breaks and other control
// characters pass through as they are.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string RackError::display() const {
  switch (kind_) {
    case Kind::Load:
      return fmt::format("cannot load {}: {}", path_, message_);
    case Kind::NoFactory:
      return fmt::format("{} exports no GetPluginFactory", path_);
    case Kind::Plugin:
      return fmt::format("plugin error: {}", message_);
    case Kind::Unsupported:
      return fmt::format("unsupported plugin: {}", message_);
  }
  // A kind outside the four cases yields an empty string.
  return {};
}

std::string RackError::debug() const {
  switch (kind_) {
    case Kind::Load:
      return "Load(" + quoted(path_) + ", " + quoted(message_) + ")";
    case Kind::NoFactory:
      return "NoFactory(" + quoted(path_) + ")";
    case Kind::Plugin:
      return "Plugin(" + quoted(message_) + ")";
    case Kind::Unsupported:
      return "Unsupported(" + quoted(message_) + ")";
  }
  return {};
}

}  // namespace quorvel::rack
