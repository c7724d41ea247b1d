#include "quorvel/studio/shell/autostart.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>

namespace quorvel::studio::shell {

std::expected<std::unique_ptr<RunKey>, std::int32_t> open_run_key(bool /*create*/) {
  // There is no registry here: one in-memory key for the life of the process.
  static MemoryRunKey process_key;
  return std::make_unique<MemoryRunKeyView>(process_key);
}

std::string run_key_error_text(std::int32_t code) {
  return fmt::format("registry error (os error {})", code);
}

std::optional<std::string> executable_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace quorvel::studio::shell
