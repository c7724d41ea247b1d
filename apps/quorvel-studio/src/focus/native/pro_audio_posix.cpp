// There is no multimedia class scheduler here: entry is refused and the worker runs at normal
// priority, as it does on Windows when the registration fails.
#include "quorvel/studio/focus/focus_worker.hpp"

namespace quorvel::studio::focus {

ProAudioSeam platform_pro_audio() {
  return {[]() -> std::optional<std::uintptr_t> { return std::nullopt; }, [](std::uintptr_t) {}};
}

}  // namespace quorvel::studio::focus
