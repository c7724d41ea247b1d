// The timed pump, the same on both sides of the window seam.
#include "quorvel/rack/window.hpp"

namespace quorvel::rack::window {

void pump_messages_for(std::chrono::milliseconds duration, const base::Clock& clock) {
  const base::Instant end = base::deadline_after(clock, duration);
  for (;;) {
    dispatch_pending();
    const base::Instant now = clock.now();
    if (now >= end) return;
    wait_for_input(std::chrono::ceil<std::chrono::milliseconds>(end - now), clock);
  }
}

}  // namespace quorvel::rack::window
