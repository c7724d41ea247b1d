/*
 * Exit signals are not watched here; callers get null.
 */
#include "quorvel/studio/shell/exit_signals.hpp"

namespace quorvel::studio::shell {

std::unique_ptr<ExitSignalWatch> watch_exit_signals(std::function<void(int)>) {
  return nullptr;
}

}  // namespace quorvel::studio::shell
