/*
 * Runs a neural engine on its own thread, taking frames from one ring and answering on another.
 * The starter builds both rings, hands the inner ends to the detached thread and keeps the outer
 * ends in the returned link. Nothing joins the thread: it stops when the sending end of its input
 * ring is released. The ready flag stays false if the engine can't be used.
 */
#include "quorvel/studio/focus/focus_worker.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>

#include "quorvel/base/thread.hpp"
#include "quorvel/studio/core/event_log.hpp"

namespace quorvel::studio::focus {

namespace {

constexpr auto park_limit = std::chrono::milliseconds(50);

// Serialises engine loads across the process.
std::mutex& model_load_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void run_focus_worker(FocusWorkerContext context, FocusWorkerSetup setup) {
  std::unique_ptr<NeuralEngine> engine;
  {
    std::lock_guard lock(model_load_mutex());
    // Checked under the lock, since waiting for another load may outlast the link that wanted this
    // one.
    if (context.to_worker.producer_gone()) return;
    auto created = setup.create_engine ? setup.create_engine()
                                       : std::expected<std::unique_ptr<NeuralEngine>, std::string>(
                                             std::unexpected(std::string("no engine")));
    if (!created) {
      write_event(setup.event_log, "RU Zudez model: " + created.error());
      return;
    }
    engine = std::move(*created);
  }
  if (engine->hop_size() != frame_length) return;

  std::optional<std::uintptr_t> registration;
  if (setup.pro_audio.enter) registration = setup.pro_audio.enter();

  // Drops frames queued during the load. This comes before ready is set, so a frame sent after
  // seeing ready is never thrown away here.
  context.to_worker.discard_all();
  context.ready->store(true, std::memory_order_release);

  FocusFrame frame;
  FocusFrame answer;
  while (!context.to_worker.producer_gone()) {
    if (!context.to_worker.pop(frame)) {
      // The time limit means a released producer is noticed even if no one unparks this thread.
      context.parker->park_for(park_limit);
      continue;
    }
    answer.tag = frame.tag;
    answer.samples.fill(0.0f);
    auto result = engine->process_frame(frame.samples, answer.samples);
    // A failed or non-finite frame gets no answer, so answers can be fewer than frames; the copied
    // tag tells which frame an answer belongs to.
    if (!result) continue;
    bool finite = true;
    for (float s : answer.samples) finite = finite && std::isfinite(s);
    if (!finite) continue;
    context.from_worker.push(answer);
  }

  if (registration && setup.pro_audio.leave) setup.pro_audio.leave(*registration);
}

FocusLink start_focus_worker(FocusWorkerSetup setup, EventSink stats_log) {
  auto [to_producer, to_consumer] = make_focus_ring();
  auto [from_producer, from_consumer] = make_focus_ring();
  auto ready = std::make_shared<std::atomic<bool>>(false);
  auto parker = std::make_shared<base::Parker>();
  FocusWorkerContext context{std::move(to_consumer), std::move(from_producer), ready, parker};
  auto thread = base::spawn_thread(
      "ai-focus", [context = std::move(context), setup = std::move(setup)]() mutable {
        run_focus_worker(std::move(context), std::move(setup));
      });
  if (!thread) return FocusLink();
  thread->detach();
  return FocusLink(std::move(to_producer), std::move(from_consumer), std::move(ready),
                   std::move(parker), std::move(stats_log));
}

}  // namespace quorvel::studio::focus
