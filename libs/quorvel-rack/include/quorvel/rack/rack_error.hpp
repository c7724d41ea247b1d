#pragma once
// The error of module loading and instance set-up that the whole rack reports.
#include <fmt/format.h>

#include <string>

namespace quorvel::rack {

class RackError {
 public:
  enum class Kind { Load, NoFactory, Plugin, Unsupported };

  static RackError load(std::string path, std::string message) {
    return RackError(Kind::Load, std::move(path), std::move(message));
  }
  static RackError no_factory(std::string path) {
    return RackError(Kind::NoFactory, std::move(path), {});
  }
  static RackError plugin(std::string message) {
    return RackError(Kind::Plugin, {}, std::move(message));
  }
  static RackError unsupported(std::string message) {
    return RackError(Kind::Unsupported, {}, std::move(message));
  }

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  const std::string& message() const { return message_; }

  // "cannot load {}: {}", "{} exports no GetPluginFactory", "plugin error: {}",
  // "unsupported plugin: {}".
  std::string display() const;
  // Variant name and its texts, quoted and escaped: Load("a", "b").
  std::string debug() const;

  friend bool operator==(const RackError&, const RackError&) = default;

 private:
  RackError(Kind k, std::string p, std::string m)
      : kind_(k), path_(std::move(p)), message_(std::move(m)) {}
  Kind kind_;
  std::string path_;
  std::string message_;
};

}  // namespace quorvel::rack

template <>
struct fmt::formatter<quorvel::rack::RackError> : fmt::formatter<std::string> {
  auto format(const quorvel::rack::RackError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
