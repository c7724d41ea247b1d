#include "quorvel/studio/shell/autostart.hpp"

#include <fmt/format.h>

namespace quorvel::studio::shell {

std::expected<std::unique_ptr<RunKey>, std::int32_t> open_run_key(bool /*create*/) {
  // There is no registry here: one in-memory key for the life of the process.
  static MemoryRunKey process_key;
  return std::make_unique<MemoryRunKeyView>(process_key);
}

std::string run_key_error_text(std::int32_t code) {
  return fmt::format("registry error (os error {})", code);
}

}  // namespace quorvel::studio::shell
