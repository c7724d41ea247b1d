/*
 * Filters log messages by module and level and writes them to stderr through spdlog. One
 * process-wide State holds the filter and the logger; the first call to init, set_filter, enabled
 * or write fills it from the environment under its mutex. enabled answers from the filter, while
 * write sends its message on without asking the filter, so callers check enabled first.
 */
#include "quorvel/base/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#ifdef _WIN32
#include <io.h>
#define QUORVEL_ISATTY _isatty
#define QUORVEL_FILENO _fileno
#else
#include <unistd.h>
#define QUORVEL_ISATTY isatty
#define QUORVEL_FILENO fileno
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "quorvel/base/text.hpp"

namespace quorvel::base::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = to_ascii_lowercase(text);
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off" || lower == "none") return Level::Off;
  return std::nullopt;
}

// A module path matches a directive when it equals it or lies below it ("a::b" under "a").
bool covers(std::string_view directive, std::string_view module) {
  if (!module.starts_with(directive)) return false;
  // The "::" check stops a directive "net" from covering "network", whose remainder is "work".
  return module.size() == directive.size() || module.substr(directive.size()).starts_with("::");
}

// Writes each formatted line to the C stream stderr (whatever descriptor 2 is at that moment),
// colouring the level with ANSI sequences when asked to.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StderrSink(bool colour) : colour_(colour) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t out;
    formatter_->format(msg, out);
    std::string line(out.data(), out.size());
    // The formatter sets this range from the %^ and %$ marks in the pattern; an empty range means
    // there is nothing to colour.
    if (colour_ && msg.color_range_end > msg.color_range_start) {
      const char* code = msg.level >= spdlog::level::err    ? "\x1b[31m"
                         : msg.level == spdlog::level::warn ? "\x1b[33m"
                         : msg.level == spdlog::level::info ? "\x1b[32m"
                                                            : "\x1b[36m";
      // The end goes in first: inserting the start code earlier would shift color_range_end.
      line.insert(msg.color_range_end, "\x1b[0m");
      line.insert(msg.color_range_start, code);
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }

 private:
  bool colour_;
};

// The mutex guards the other three fields.
struct State {
  std::mutex mutex;
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
  bool initialised = false;
};

State& state() {
  static State* s = new State();  // never destroyed: logging stays usable during exit
  return *s;
}

// A variable that is set but empty counts as unset.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// The caller must hold s.mutex. The environment is read only on the first call, so later changes
// to the variables have no effect.
void init_locked(State& s) {
  if (s.initialised) return;
  s.initialised = true;
  const char* spec = env("QUORVEL_LOG");
  s.filter = spec != nullptr ? Filter::parse(spec) : Filter();
  const char* style_text = env("QUORVEL_LOG_STYLE");
  Style style = style_text != nullptr ? parse_style(style_text) : Style::Auto;
  bool colour = style == Style::Always ||
                (style == Style::Auto && QUORVEL_ISATTY(QUORVEL_FILENO(stderr)) != 0);
  auto sink = std::make_shared<StderrSink>(colour);
  // The bracket opened here is closed by the "{}] {}" format in write, so both must change
  // together. A line reads as time, level padded to five characters, module, "]" and text.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "[%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %v", spdlog::pattern_time_type::utc, "\n"));
  s.logger = std::make_shared<spdlog::logger>("quorvel", sink);
  // The logger lets every level through, since selection is the Filter's task, and it flushes
  // after each message.
  s.logger->set_level(spdlog::level::trace);
  s.logger->flush_on(spdlog::level::trace);
}

}  // namespace

// Reads comma-separated directives. "warn,net=debug,db" sets the default to warn, net to debug and
// db to trace, as a bare word that is no level is taken for a module. "=info" sets the default
// too, and "net=" is dropped because an empty level is unknown.
Filter Filter::parse(std::string_view spec) {
  Filter f;
  while (!spec.empty()) {
    size_t comma = spec.find(',');
    std::string_view part = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        f.default_ = *level;
      } else {
        f.directives_.push_back({std::string(part), Level::Trace});
      }
      continue;
    }
    std::string_view module = trim(part.substr(0, eq));
    auto level = parse_level(trim(part.substr(eq + 1)));
    if (!level) continue;  // a directive with an unknown level is ignored
    if (module.empty()) {
      f.default_ = *level;
    } else {
      f.directives_.push_back({std::string(module), *level});
    }
  }
  return f;
}

// The longest covering directive wins, whatever the order: with "a=info,a::b=trace", module
// a::b::c gets trace and a::c gets info. Between two of equal length the later one wins, through
// the >= test.
Level Filter::threshold(std::string_view module) const {
  Level level = default_;
  size_t best = 0;
  bool found = false;
  for (const auto& d : directives_) {
    if (covers(d.module, module) && (!found || d.module.size() >= best)) {
      best = d.module.size();
      level = d.level;
      found = true;
    }
  }
  return level;
}

bool Filter::enabled(std::string_view module, Level level) const {
  Level t = threshold(module);
  // The comparison relies on the Level values rising from Trace to Error. Off is tested apart,
  // both as a threshold and as a message level.
  return t != Level::Off && level != Level::Off && level >= t;
}

// Unlike level names, styles are case-sensitive; any other text means Auto.
Style parse_style(std::string_view text) {
  std::string_view t = trim(text);
  if (t == "always") return Style::Always;
  if (t == "never") return Style::Never;
  return Style::Auto;
}

void init() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  init_locked(s);
}

void set_filter(Filter filter) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Initialising first matters: otherwise a later first use would overwrite this filter with the
  // one from the environment.
  init_locked(s);
  s.filter = std::move(filter);
}

bool enabled(std::string_view module, Level level) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  init_locked(s);
  return s.filter.enabled(module, level);
}

void write(std::string_view module, Level level, std::string_view text) {
  State& s = state();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(s.mutex);
    init_locked(s);
    // The shared pointer is copied so that formatting and output run without the state mutex; the
    // sink has its own lock.
    logger = s.logger;
  }
  spdlog::level::level_enum l = spdlog::level::err;
  switch (level) {
    case Level::Trace: l = spdlog::level::trace; break;
    case Level::Debug: l = spdlog::level::debug; break;
    case Level::Info: l = spdlog::level::info; break;
    case Level::Warn: l = spdlog::level::warn; break;
    case Level::Error: l = spdlog::level::err; break;
    case Level::Off: return;
  }
  // The text is passed as an argument, never as the format, so braces in it are printed as they
  // are.
  logger->log(l, "{}] {}", module, text);
}

}  // namespace quorvel::base::log
