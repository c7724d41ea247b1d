#pragma once
// The "ai-focus" worker: loads the neural engine, announces readiness, then answers every frame
// the voice hook sends with the enhanced frame under the same tag, until the hook goes away.
//
// At most one engine load runs in the process at a time: a worker started during a rebuild waits
// for the previous graph's load, and when its own voice hook is gone by then it ends unloaded.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "quorvel/base/parker.hpp"
#include "quorvel/studio/focus/focus_ring.hpp"
#include "quorvel/studio/focus/neural_engine.hpp"
#include "quorvel/studio/focus/voice_processor.hpp"

namespace quorvel::studio::focus {

// What the worker thread owns.
struct FocusWorkerContext {
  FocusRing::Consumer to_worker;
  FocusRing::Producer from_worker;
  SharedFlag ready;
  std::shared_ptr<base::Parker> parker;
};

// The multimedia class scheduler registration of the calling thread ("Pro Audio").
struct ProAudioSeam {
  std::function<std::optional<std::uintptr_t>()> enter;
  std::function<void(std::uintptr_t)> leave;
};
// The platform's: MMCSS on Windows; elsewhere there is no such scheduler and entry is refused.
ProAudioSeam platform_pro_audio();

struct FocusWorkerSetup {
  NeuralEngineFactory create_engine;
  // Receives the "RU Zudez model: {}" line; empty means the program's event log.
  EventSink event_log;
  ProAudioSeam pro_audio = platform_pro_audio();
};

// The worker body; runs on the calling thread until the voice hook's end of `to_worker` is gone.
void run_focus_worker(FocusWorkerContext context, FocusWorkerSetup setup);

// Makes both rings and the ready cell, starts the detached "ai-focus" thread on them and returns
// the hook's side. When the thread cannot be started, the link has no worker (nothing is logged).
// `stats_log` receives the hook's "frames late" line (empty: the program's event log).
FocusLink start_focus_worker(FocusWorkerSetup setup, EventSink stats_log = {});

// The engine of the program: the model bundle built into the executable, run by the ONNX runtime
// library found beside the executable.
NeuralEngineFactory default_focus_engine();

}  // namespace quorvel::studio::focus
