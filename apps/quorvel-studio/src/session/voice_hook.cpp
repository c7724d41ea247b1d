/*
 * Wraps the rack's processors in one engine hook that owns them and runs them in order on the same
 * buffer, each working on the previous one's output.
 */
#include "session/voice_hook.hpp"

#include <span>

namespace quorvel::studio {

engine::ProcessHook make_voice_hook(VoiceHookParts parts) {
  return engine::ProcessHook::from(
      [processors = std::move(parts.processors)](float* samples, std::size_t count,
                                                 std::size_t channels) mutable {
        for (rack::PluginProcessor& p : processors)
          p.process(std::span<float>(samples, count), channels);
      });
}

}  // namespace quorvel::studio
