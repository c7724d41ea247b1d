// Plug-ins on Windows are given no run loop (the editor frame offers none): nothing is ever
// registered.
#include "quorvel/rack/com.hpp"

namespace quorvel::rack {

std::size_t run_loop_registrations() {
  return 0;
}

void drop_run_loop_registrations(const void*) {}

}  // namespace quorvel::rack
