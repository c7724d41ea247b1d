// The in-memory window layer: windows with their owning thread and timers, delivered by the
// owning thread's pump as Win32 would deliver WM_TIMER.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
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
};

struct Layer {
  std::mutex mutex;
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
      return true;
    }
  }
  w->timers.push_back(Timer{id, interval_ms, proc, due});
  return true;
}

bool kill_timer(Handle window, std::uintptr_t id) {
  Layer& l = layer();
  std::lock_guard lock(l.mutex);
  SimWindow* w = own_window_locked(l, window);
  if (!w) return false;
  return std::erase_if(w->timers, [&](const Timer& t) { return t.id == id; }) > 0;
}

std::size_t dispatch_pending() {
  Layer& l = layer();
  std::size_t dispatched = 0;
  const auto self = std::this_thread::get_id();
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
}

void advance_clock(std::chrono::milliseconds step) {
  Layer& l = layer();
  std::lock_guard lock(l.mutex);
  l.manual_now += step;
}

std::size_t window_count() {
  Layer& l = layer();
  std::lock_guard lock(l.mutex);
  return l.windows.size();
}

}  // namespace sim

}  // namespace quorvel::rack::window
