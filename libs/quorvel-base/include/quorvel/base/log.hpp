#pragma once
// Diagnostic logger on standard error. Every line is logged under a module path such as
// "quorvel_studio::session"; the filter comes from QUORVEL_LOG (errors only when unset) and the
// colouring from QUORVEL_LOG_STYLE ("auto", "always", "never").
//
// Filter syntax: comma-separated directives, each "level", "module" or "module=level", with the
// levels trace, debug, info, warn, error and off. A module directive applies to that module and to
// the modules below it ("quorvel_engine" covers "quorvel_engine::wasapi"); the longest match wins.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::base::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// A parsed filter: which level is the least that passes for a module.
class Filter {
 public:
  Filter() = default;  // errors only
  static Filter parse(std::string_view spec);
  Level threshold(std::string_view module) const;
  bool enabled(std::string_view module, Level level) const;

 private:
  struct Directive {
    std::string module;  // empty: the default
    Level level;
  };
  Level default_ = Level::Error;
  std::vector<Directive> directives_;
};

enum class Style : std::uint8_t { Auto, Always, Never };
Style parse_style(std::string_view text);

// Reads QUORVEL_LOG and QUORVEL_LOG_STYLE and installs the logger. Safe to call more than once and
// from any thread; logging before init uses the environment as it is at the first line.
void init();
// Replaces the filter (tests, and the start-up once the environment is read).
void set_filter(Filter filter);

bool enabled(std::string_view module, Level level);
void write(std::string_view module, Level level, std::string_view text);

template <class... A>
void log(std::string_view module, Level level, fmt::format_string<A...> f, A&&... args) {
  if (enabled(module, level)) write(module, level, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view module, fmt::format_string<A...> f, A&&... args) {
  log(module, Level::Error, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view module, fmt::format_string<A...> f, A&&... args) {
  log(module, Level::Warn, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view module, fmt::format_string<A...> f, A&&... args) {
  log(module, Level::Info, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view module, fmt::format_string<A...> f, A&&... args) {
  log(module, Level::Debug, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view module, fmt::format_string<A...> f, A&&... args) {
  log(module, Level::Trace, f, std::forward<A>(args)...);
}

}  // namespace quorvel::base::log
