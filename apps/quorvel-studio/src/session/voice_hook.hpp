#pragma once
// The voice output's processing hook as the graph build makes it.
#include <vector>

#include "quorvel/engine/duplex_shared.hpp"
#include "quorvel/rack/instance.hpp"
#include "quorvel/studio/session/graph.hpp"

namespace quorvel::studio {

struct VoiceHookParts {
  std::vector<rack::PluginProcessor> processors;  // the main rack's, in slot order
  SharedFlag focus_on;
  SharedF32 focus_amount;
  SharedFlag focus_allowed;
};

engine::ProcessHook make_voice_hook(VoiceHookParts parts);

}  // namespace quorvel::studio
