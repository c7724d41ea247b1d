// The run loop the editor frame gives plug-ins on Linux: every plug-in's descriptor and timer
// registrations in one locked registry, each a source of the window layer's pump on the thread
// that registered it, dropped when the plug-in unregisters it or its library is unloaded.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

#include "quorvel/rack/com.hpp"
#include "quorvel/rack/window.hpp"

namespace quorvel::rack {

using namespace vst3;

namespace {

// Every plug-in's run-loop registrations, whichever frame they came through.
struct LoopEntry {
  const void* library;  // the plug-in's library, null when the frame was told none
  const void* handler;  // the handler's identity (the source's callback holds the reference)
  bool timer;
  std::uint64_t source;
};
struct RunLoop {
  std::mutex mutex;
  std::vector<LoopEntry> entries;
};
RunLoop& run_loop() {
  static RunLoop* loop = new RunLoop();  // sources may still be dropped as the process ends
  return *loop;
}

tresult add_loop_entry(const void* library, const void* handler, bool timer,
                       const std::function<std::uint64_t()>& make_source) {
  RunLoop& loop = run_loop();
  std::lock_guard lock(loop.mutex);
  loop.entries.push_back(LoopEntry{library, handler, timer, make_source()});
  return kResultOk;
}

// Drops the entries `gone` picks; whether there were any.
template <class Gone>
bool remove_loop_entries(Gone gone) {
  RunLoop& loop = run_loop();
  std::vector<std::uint64_t> sources;
  {
    std::lock_guard lock(loop.mutex);
    for (const LoopEntry& e : loop.entries)
      if (gone(e)) sources.push_back(e.source);
    std::erase_if(loop.entries, gone);
  }
  // A handler may unregister itself from its own callback: the source's callback, which holds
  // the handler's reference, lives until that call has returned.
  for (std::uint64_t id : sources) window::remove_source(id);
  return !sources.empty();
}

tresult unregister_handler(const void* handler, bool timer) {
  const bool found = remove_loop_entries(
      [&](const LoopEntry& e) { return e.handler == handler && e.timer == timer; });
  return found ? kResultOk : kInvalidArgument;
}

}  // namespace

std::size_t run_loop_registrations() {
  RunLoop& loop = run_loop();
  std::lock_guard lock(loop.mutex);
  return loop.entries.size();
}

void drop_run_loop_registrations(const void* library) {
  if (library) remove_loop_entries([&](const LoopEntry& e) { return e.library == library; });
}

tresult PlugFrame::registerEventHandler(linux_ui::IEventHandler* handler,
                                        linux_ui::FileDescriptor fd) noexcept {
  if (!handler || fd < 0) return kInvalidArgument;
  auto held = ComPtr<linux_ui::IEventHandler>::share(handler);
  return add_loop_entry(library_, handler, false,
                        [&] { return window::watch_fd(fd, [held, fd] { held->onFDIsSet(fd); }); });
}

tresult PlugFrame::unregisterEventHandler(linux_ui::IEventHandler* handler) noexcept {
  if (!handler) return kInvalidArgument;
  return unregister_handler(handler, false);
}

tresult PlugFrame::registerTimer(linux_ui::ITimerHandler* handler,
                                 linux_ui::TimerInterval milliseconds) noexcept {
  if (!handler) return kInvalidArgument;
  auto held = ComPtr<linux_ui::ITimerHandler>::share(handler);
  const auto interval = static_cast<std::uint32_t>(
      std::min<linux_ui::TimerInterval>(milliseconds, std::numeric_limits<std::uint32_t>::max()));
  return add_loop_entry(library_, handler, true, [&] {
    return window::add_thread_timer(interval, [held] { held->onTimer(); });
  });
}

tresult PlugFrame::unregisterTimer(linux_ui::ITimerHandler* handler) noexcept {
  if (!handler) return kInvalidArgument;
  return unregister_handler(handler, true);
}

}  // namespace quorvel::rack
