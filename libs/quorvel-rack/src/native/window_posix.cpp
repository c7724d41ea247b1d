// The in-memory window layer: windows with their owning thread and timers, delivered by the
// owning thread's pump as Win32 would deliver WM_TIMER.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "quorvel/rack/window.hpp"

namespace quorvel::rack::window {

namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
  std::uintptr_t id = 0;
  std::uint32_t interval_ms = 0;
  TimerProc proc = nullptr;
  std::chrono::milliseconds due{0};
};

struct SimWindow {
  std::thread::id owner;
  std::vector<Timer> timers;
  std::size_t posted = 0;  // empty messages waiting for the owner's pump
};

struct Layer {
  std::mutex mutex;
  // Woken whenever input may have arrived for some thread (a post, a timer set, the manual clock
  // moved); waits check their own thread's input again.
  std::condition_variable input;
  // Keeps the layer known to a fake clock's wait (the layer itself lives as long as the process).
  std::shared_ptr<void> anchor{this, [](void*) {}};
  std::vector<std::unique_ptr<SimWindow>> windows;
  bool manual = false;
  std::chrono::milliseconds manual_now{0};
};

Layer& layer() {
  static Layer l;
  return l;
}

std::chrono::milliseconds now_locked(Layer& l) {
  if (l.manual) return l.manual_now;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch());
}

// The window if it exists and belongs to the calling thread; the layer's mutex is held.
SimWindow* own_window_locked(Layer& l, Handle h) {
  for (auto& w : l.windows)
    if (w.get() == h) return w->owner == std::this_thread::get_id() ? w.get() : nullptr;
  return nullptr;
}

bool has_input_locked(Layer& l, std::thread::id self, std::chrono::milliseconds now) {
  for (auto& w : l.windows) {
    if (w->owner != self) continue;
    if (w->posted > 0) return true;
    for (const Timer& t : w->timers)
      if (t.due <= now) return true;
  }
  return false;
}

// Time until the calling thread's next timer falls due, when it has one.
std::optional<std::chrono::milliseconds> next_due_locked(Layer& l, std::thread::id self,
                                                         std::chrono::milliseconds now) {
  std::optional<std::chrono::milliseconds> next;
  for (auto& w : l.windows) {
    if (w->owner != self) continue;
    for (const Timer& t : w->timers)
      if (!next || t.due - now < *next) next = t.due - now;
  }
  return next;
}

}  // namespace

std::expected<Handle, std::string> create_window() {
  Layer& l = layer();
  std::lock_guard lock(l.mutex);
  auto w = std::make_unique<SimWindow>();
  w->owner = std::this_thread::get_id();
  Handle h = w.get();
  l.windows.push_back(std::move(w));
  return h;
}

void destroy_window(Handle window) {
  Layer& l = layer();
  std::unique_ptr<SimWindow> gone;
  std::lock_guard lock(l.mutex);
  auto it = std::find_if(l.windows.begin(), l.windows.end(), [&](const auto& w) {
    return w.get() == window && w->owner == std::this_thread::get_id();
  });
  if (it == l.windows.end()) return;
  gone = std::move(*it);
  l.windows.erase(it);
}

bool set_timer(Handle window, std::uintptr_t id, std::uint32_t interval_ms, TimerProc proc) {
  Layer& l = layer();
  std::lock_guard lock(l.mutex);
  SimWindow* w = own_window_locked(l, window);
  if (!w) return false;
  // Win32 raises an interval below 10 ms to 10 ms.
  interval_ms = std::max<std::uint32_t>(interval_ms, 10);
  auto due = now_locked(l) + std::chrono::milliseconds(interval_ms);
  for (Timer& t : w->timers) {
    if (t.id == id) {
      t = Timer{id, interval_ms, proc, due};
      l.input.notify_all();
      return true;
    }
  }
  w->timers.push_back(Timer{id, interval_ms, proc, due});
  l.input.notify_all();
  return true;
}

bool kill_timer(Handle window, std::uintptr_t id) {
  Layer& l = layer();
  std::lock_guard lock(l.mutex);
  SimWindow* w = own_window_locked(l, window);
  if (!w) return false;
  return std::erase_if(w->timers, [&](const Timer& t) { return t.id == id; }) > 0;
}

bool wait_for_input(std::chrono::milliseconds limit, const base::Clock& clock) {
  Layer& l = layer();
  const auto self = std::this_thread::get_id();
  const base::Instant deadline = base::deadline_after(clock, limit);
  const base::WaitTarget target{l.anchor, &l.mutex, &l.input};
  std::unique_lock lock(l.mutex);
  for (;;) {
    const auto now = now_locked(l);
    if (has_input_locked(l, self, now)) return true;
    const base::Instant clock_now = clock.now();
    if (clock_now >= deadline) return false;
    base::Instant until = deadline;
    // On the steady clock a timer falls due by itself: wake up for it. The manual clock moves
    // only by advance_clock, which wakes every wait.
    if (!l.manual) {
      if (auto next = next_due_locked(l, self, now))
        until = std::min(until, base::deadline_after(clock, *next));
    }
    clock.wait_until(lock, target, until);
  }
}

bool post_message(Handle window) {
  Layer& l = layer();
  {
    std::lock_guard lock(l.mutex);
    auto it = std::find_if(l.windows.begin(), l.windows.end(),
                           [&](const auto& w) { return w.get() == window; });
    if (it == l.windows.end()) return false;
    ++(*it)->posted;
  }
  l.input.notify_all();
  return true;
}

std::size_t dispatch_pending() {
  Layer& l = layer();
  std::size_t dispatched = 0;
  const auto self = std::this_thread::get_id();
  // Posted messages carry nothing to deliver: taking them is all their dispatch does.
  {
    std::lock_guard lock(l.mutex);
    for (auto& w : l.windows) {
      if (w->owner != self) continue;
      dispatched += std::exchange(w->posted, 0);
    }
  }
  // One message per elapsed timer, re-armed from now: a late pump gets one message, not a
  // backlog, and a procedure slower than its interval cannot keep the pump from returning.
  {
    struct Due {
      Handle window;
      std::uintptr_t id;
      TimerProc proc;
    };
    std::vector<Due> due;
    std::uint32_t time = 0;
    {
      std::lock_guard lock(l.mutex);
      auto now = now_locked(l);
      time = static_cast<std::uint32_t>(now.count());
      for (auto& w : l.windows) {
        if (w->owner != self) continue;
        for (Timer& t : w->timers) {
          if (t.due <= now) {
            due.push_back(Due{w.get(), t.id, t.proc});
            t.due = now + std::chrono::milliseconds(t.interval_ms);
          }
        }
      }
    }
    for (const Due& d : due) {
      // The timer may have been killed (or its window destroyed) by an earlier procedure.
      TimerProc proc = nullptr;
      {
        std::lock_guard lock(l.mutex);
        if (SimWindow* w = own_window_locked(l, d.window)) {
          for (const Timer& t : w->timers)
            if (t.id == d.id) proc = t.proc;
        }
      }
      if (!proc) continue;
      proc(d.window, wm_timer, d.id, time);
      ++dispatched;
    }
  }
  return dispatched;
}

namespace sim {

void use_manual_clock(bool on) {
  Layer& l = layer();
  std::lock_guard lock(l.mutex);
  if (on == l.manual) return;
  // Timers keep their remaining time across the switch.
  auto from = now_locked(l);
  l.manual = on;
  if (on) l.manual_now = from;
  auto to = now_locked(l);
  for (auto& w : l.windows)
    for (Timer& t : w->timers) t.due = t.due - from + to;
  l.input.notify_all();
}

void advance_clock(std::chrono::milliseconds step) {
  Layer& l = layer();
  {
    std::lock_guard lock(l.mutex);
    l.manual_now += step;
  }
  l.input.notify_all();
}

std::size_t window_count() {
  Layer& l = layer();
  std::lock_guard lock(l.mutex);
  return l.windows.size();
}

}  // namespace sim

}  // namespace quorvel::rack::window
