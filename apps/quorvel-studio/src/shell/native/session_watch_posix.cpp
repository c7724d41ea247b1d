#include "quorvel/studio/shell/lifecycle.hpp"

namespace quorvel::studio::shell {

// No window here tells the program that the user's session ends.
bool install_session_watch(std::uintptr_t, std::function<void(std::uintptr_t, std::intptr_t)>) {
  return false;
}

}  // namespace quorvel::studio::shell
