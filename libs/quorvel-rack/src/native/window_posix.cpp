// The Linux window layer: windows with their owning thread and timers, delivered by the owning
// thread's pump as Win32 would deliver WM_TIMER; registered classes with their window procedures,
// window rectangles, and the WM_SIZE that follows every size change.
//
// When the process has an X display, the windows of a class (the editor windows) are real X11
// top-level windows: their handle is the X window id, which plug-ins embed their own windows in;
// the user's closing and sizing come back as WM_CLOSE and WM_SIZE through the owner's pump, which
// then waits on the thread's display connection, its wake-up descriptor and the descriptors that
// plug-ins watch. Without a display every window is kept in memory only, with the frame metrics
// of each DPI, on a clock that tests can take over.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "native/x11.hpp"
#include "quorvel/rack/testing/window_sim.hpp"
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

// User input waiting for the owner's pump: a message for the window procedure, with the
// rectangle its lParam points to (WM_DPICHANGED).
struct Input {
  std::uint32_t message = 0;
  std::uintptr_t wparam = 0;
  std::optional<Rect> rect;
  std::intptr_t lparam = 0;  // when there is no rectangle
};

struct SimWindow {
  Handle handle = nullptr;  // the record itself, or the X window id of a real window
  std::uint32_t xid = 0;    // the real window, when there is one
  int wake_fd = -1;         // the owner's wake-up descriptor, while the owner lives
  std::thread::id owner;
  std::vector<Timer> timers;
  std::size_t posted = 0;  // empty messages waiting for the owner's pump
  std::vector<Input> input;
  WindowProc proc = nullptr;  // none: the default procedure (the plain host windows)
  std::u16string class_name;
  std::u16string title;
  std::uint32_t style = 0;
  std::intptr_t user_data = 0;
  std::uint32_t dpi = 96;
  Rect outer{0, 0, 640, 400};
  bool visible = false;
  bool shown = false;  // the first show sends WM_SIZE, as Win32 does
  bool iconic = false;
  bool dpi_aware = false;
  bool lost = false;  // closed because its connection to the X server was lost
  std::vector<std::string> z_calls;
};

struct WindowClass {
  std::uint32_t style = 0;
  WindowProc proc = nullptr;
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
  std::map<std::u16string, WindowClass, std::less<>> classes;
  std::uint32_t default_dpi = 96;
  bool process_aware = false;
  // Event sources of the threads besides their windows.
  struct Source {
    SourceId id = 0;
    std::thread::id owner;
    int fd = -1;  // a descriptor to watch, or -1 for a timer
    // The descriptor is a connection to the X server: its client may hold events already read
    // off it in a queue of its own, of which the descriptor tells nothing.
    bool x_connection = false;
    std::uint32_t interval_ms = 0;
    std::chrono::milliseconds due{0};
    std::shared_ptr<std::function<void()>> call;
  };
  std::vector<Source> sources;
  SourceId next_source = 1;
  // How many times the threads' waits on descriptors polled (read back by tests).
  std::atomic<std::uint64_t> descriptor_polls{0};
};

thread_local bool thread_aware = false;

Layer& layer() {
  static Layer l;
  return l;
}

// The calling thread's wake-up descriptor (an eventfd): written when input arrives for its
// windows from elsewhere, so that its wait on descriptors returns. Closed when the thread ends,
// after its windows have forgotten it.
struct WakeFd {
  int fd = -1;
  ~WakeFd() {
    if (fd < 0) return;
    Layer& l = layer();
    {
      std::lock_guard lock(l.mutex);
      for (auto& w : l.windows)
        if (w->wake_fd == fd) w->wake_fd = -1;
    }
    ::close(fd);
  }
};
thread_local WakeFd wake_fd;

int own_wake_fd() {
  if (wake_fd.fd < 0) wake_fd.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return wake_fd.fd;
}

// Input arrived for a window: wake its owner, wherever it waits. The layer's mutex is held.
void wake_owner_locked(Layer& l, const SimWindow& w) {
  l.input.notify_all();
  if (w.wake_fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(w.wake_fd, &one, sizeof one);
  }
}

// Real windows are made when the process has a display.
bool real_windows() {
  return x11::available();
}

Handle handle_of_xid(std::uint32_t xid) {
  return reinterpret_cast<Handle>(static_cast<std::uintptr_t>(xid));
}

constexpr std::uint32_t ws_thickframe = 0x00040000;

std::chrono::milliseconds now_locked(Layer& l) {
  if (l.manual) return l.manual_now;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch());
}

// The window if it exists and belongs to the calling thread; the layer's mutex is held.
SimWindow* own_window_locked(Layer& l, Handle h) {
  for (auto& w : l.windows)
    if (w->handle == h) return w->owner == std::this_thread::get_id() ? w.get() : nullptr;
  return nullptr;
}

bool has_input_locked(Layer& l, std::thread::id self, std::chrono::milliseconds now) {
  for (auto& w : l.windows) {
    if (w->owner != self) continue;
    if (w->posted > 0 || !w->input.empty()) return true;
    for (const Timer& t : w->timers)
      if (t.due <= now) return true;
  }
  for (const Layer::Source& src : l.sources)
    if (src.owner == self && src.fd < 0 && src.due <= now) return true;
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
  for (const Layer::Source& src : l.sources)
    if (src.owner == self && src.fd < 0 && (!next || src.due - now < *next)) next = src.due - now;
  return next;
}

SimWindow* find_locked(Layer& l, Handle h) {
  for (auto& w : l.windows)
    if (w->handle == h) return w.get();
  return nullptr;
}

SimWindow* find_xid_locked(Layer& l, std::uint32_t xid) {
  for (auto& w : l.windows)
    if (w->xid != 0 && w->xid == xid) return w.get();
  return nullptr;
}

// What `read` takes from a window's record, under the layer's lock; `fallback` for an unknown
// window.
template <class R, class F>
R read_window(Handle h, R fallback, F read) {
  Layer& l = layer();
  std::lock_guard lock(l.mutex);
  const SimWindow* w = find_locked(l, h);
  return w ? read(*w) : fallback;
}

// The frame around a client area at a DPI, as the offsets AdjustWindowRectExForDpi adds: a sizing
// border of 8 pixels or a fixed one of 3, and a caption of 23, at 96 DPI; scaled with the DPI and
// never below their 96-DPI size.
// A real window's frame is the window manager's, outside the window: it has none of its own.
Rect frame_offsets(std::uint32_t style, std::uint32_t dpi) {
  if (real_windows()) return Rect{};
  constexpr std::uint32_t ws_caption = 0x00C00000;
  constexpr std::uint32_t ws_border = 0x00800000, ws_dlgframe = 0x00400000;
  const std::int64_t d = std::max<std::uint32_t>(dpi, 96);
  auto scaled = [&](std::int64_t v) { return static_cast<std::int32_t>((v * d + 48) / 96); };
  std::int32_t border = 0;
  if (style & ws_thickframe) {
    border = scaled(8);
  } else if (style & (ws_dlgframe | ws_border)) {
    border = scaled(style & ws_dlgframe ? 3 : 1);
  }
  const std::int32_t caption = (style & ws_caption) == ws_caption ? scaled(23) : 0;
  return Rect{-border, -(border + caption), border, border};
}

Rect client_of(const SimWindow& w) {
  if (w.iconic) return Rect{};
  const Rect f = frame_offsets(w.style, w.dpi);
  return Rect{0, 0, std::max(0, w.outer.width() - (f.right - f.left)),
              std::max(0, w.outer.height() - (f.bottom - f.top))};
}

std::intptr_t size_lparam(const Rect& client) {
  return static_cast<std::intptr_t>((static_cast<std::uint32_t>(client.height()) & 0xFFFF) << 16 |
                                    (static_cast<std::uint32_t>(client.width()) & 0xFFFF));
}

constexpr const char* no_class_text = "Cannot find window class. (0x8007057F)";
constexpr const char* bad_handle_text = "Invalid window handle. (0x80070578)";

}  // namespace

std::expected<Handle, std::string> create_window() {
  Layer& l = layer();
  std::lock_guard lock(l.mutex);
  auto w = std::make_unique<SimWindow>();
  w->owner = std::this_thread::get_id();
  w->handle = w.get();
  w->wake_fd = own_wake_fd();
  Handle h = w->handle;
  l.windows.push_back(std::move(w));
  return h;
}

void destroy_window(Handle window) {
  Layer& l = layer();
  std::unique_ptr<SimWindow> gone;
  {
    std::lock_guard lock(l.mutex);
    auto it = std::find_if(l.windows.begin(), l.windows.end(), [&](const auto& w) {
      return w->handle == window && w->owner == std::this_thread::get_id();
    });
    if (it == l.windows.end()) return;
    gone = std::move(*it);
    l.windows.erase(it);
  }
  if (gone->xid) x11::destroy(gone->xid);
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

namespace {

// The wait of a thread that may have real windows or watched descriptors: poll on its display
// connection, its wake-up descriptor and the descriptors, for at most the limit (real time) or
// until its next timer falls due.
bool wait_on_descriptors(std::chrono::milliseconds limit) {
  Layer& l = layer();
  const auto self = std::this_thread::get_id();
  const auto end = Clock::now() + limit;
  for (;;) {
    if (x11::flush_and_check()) return true;
    std::vector<pollfd> fds;
    // Rounded up: a fraction of a millisecond left would otherwise become a zero timeout, and the
    // wait a loop of polls that return at once until the limit passes.
    std::chrono::milliseconds timeout = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(end - Clock::now(), Clock::duration::zero()));
    {
      std::lock_guard lock(l.mutex);
      const auto now = now_locked(l);
      if (has_input_locked(l, self, now)) return true;
      if (auto next = next_due_locked(l, self, now))
        timeout = std::min(timeout, std::max(*next, std::chrono::milliseconds(0)));
      for (const Layer::Source& src : l.sources)
        if (src.owner == self && src.fd >= 0) fds.push_back(pollfd{src.fd, POLLIN, 0});
    }
    if (const int fd = x11::connection_fd(); fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
    const int wake = own_wake_fd();
    if (wake >= 0) fds.push_back(pollfd{wake, POLLIN, 0});
    l.descriptor_polls.fetch_add(1, std::memory_order_relaxed);
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    bool woken = false;
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      if (p.fd != wake) return true;
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t r = ::read(wake, &count, sizeof count);
      woken = true;
    }
    if (n <= 0 && !woken && Clock::now() >= end) {
      std::lock_guard lock(l.mutex);
      return has_input_locked(l, self, now_locked(l));
    }
  }
}

}  // namespace

bool wait_for_input(std::chrono::milliseconds limit, const base::Clock& clock) {
  if (real_windows()) return wait_on_descriptors(limit);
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
    SimWindow* w = find_locked(l, window);
    if (!w) return false;
    ++w->posted;
    wake_owner_locked(l, *w);
  }
  return true;
}

namespace {

// The calling thread's timers that are due, then its descriptors that are readable and its
// connections to the X server, each called once (timers re-armed from now, as the window timers
// are). An X client drains its connection without blocking, and may have read events into its own
// queue during a round trip of its own (in a timer's drawing, say): its handler is called in every
// round, after the timers, so that what they took is handled in the same round. Any other
// descriptor's handler is called only when the descriptor is readable: it may block or misread
// with nothing there. A callback may add or remove sources.
std::size_t dispatch_sources() {
  Layer& l = layer();
  const auto self = std::this_thread::get_id();
  std::vector<pollfd> fds;
  std::vector<SourceId> ready;
  {
    std::lock_guard lock(l.mutex);
    const auto now = now_locked(l);
    for (Layer::Source& src : l.sources) {
      if (src.owner != self) continue;
      if (src.fd >= 0) {
        fds.push_back(pollfd{src.fd, POLLIN, 0});
      } else if (src.due <= now) {
        ready.push_back(src.id);
        src.due = now + std::chrono::milliseconds(src.interval_ms);
      }
    }
  }
  const bool any_readable = !fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0;
  if (!fds.empty()) {
    std::lock_guard lock(l.mutex);
    for (const pollfd& p : fds) {
      const bool readable = any_readable && p.revents != 0;
      for (const Layer::Source& src : l.sources)
        if (src.owner == self && src.fd == p.fd && (readable || src.x_connection))
          ready.push_back(src.id);
    }
  }
  std::size_t called = 0;
  for (SourceId id : ready) {
    std::shared_ptr<std::function<void()>> call;
    {
      std::lock_guard lock(l.mutex);
      for (const Layer::Source& src : l.sources)
        if (src.id == id) call = src.call;
    }
    if (!call) continue;  // removed by an earlier callback
    (*call)();
    ++called;
  }
  return called;
}

SourceId add_source(int fd, std::uint32_t interval_ms, std::function<void()> call) {
  // Asked outside the layer's lock: the thread's X connection is its own.
  const bool x_connection = fd >= 0 && x11::is_server_connection(fd);
  Layer& l = layer();
  std::lock_guard lock(l.mutex);
  Layer::Source src;
  src.id = l.next_source++;
  src.owner = std::this_thread::get_id();
  src.fd = fd;
  src.x_connection = x_connection;
  src.interval_ms = interval_ms;
  src.due = now_locked(l) + std::chrono::milliseconds(interval_ms);
  src.call = std::make_shared<std::function<void()>>(std::move(call));
  l.sources.push_back(std::move(src));
  return l.sources.back().id;
}

}  // namespace

SourceId watch_fd(int fd, std::function<void()> ready) {
  if (fd < 0) return 0;
  return add_source(fd, 0, std::move(ready));
}

SourceId add_thread_timer(std::uint32_t interval_ms, std::function<void()> due) {
  return add_source(-1, std::max<std::uint32_t>(interval_ms, 10), std::move(due));
}

void remove_source(SourceId id) {
  Layer& l = layer();
  std::shared_ptr<std::function<void()>> gone;  // destroyed outside the lock
  std::lock_guard lock(l.mutex);
  auto it = std::find_if(l.sources.begin(), l.sources.end(),
                         [&](const Layer::Source& src) { return src.id == id; });
  if (it == l.sources.end()) return;
  gone = std::move(it->call);
  l.sources.erase(it);
}

namespace {

// One message per elapsed timer, re-armed from now: a late pump gets one message, not a
// backlog, and a procedure slower than its interval cannot keep the pump from returning.
std::size_t dispatch_timers(Layer& l, std::thread::id self) {
  std::size_t dispatched = 0;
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
          due.push_back(Due{w->handle, t.id, t.proc});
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
    const EditorScope scope(d.window);
    proc(d.window, wm_timer, d.id, time);
    ++dispatched;
  }
  return dispatched;
}

}  // namespace

std::size_t dispatch_pending() {
  Layer& l = layer();
  std::size_t dispatched = 0;
  const auto self = std::this_thread::get_id();
  // Posted messages carry nothing to deliver: taking them is all their dispatch does. User input
  // goes to the window procedure.
  struct Delivery {
    Handle window;
    Input input;
  };
  std::vector<Delivery> deliveries;
  // What the user did to the real windows: the close box, and sizes the window manager gave.
  const std::vector<x11::Event> events = x11::take_events();
  {
    std::lock_guard lock(l.mutex);
    for (const x11::Event& e : events) {
      SimWindow* w = find_xid_locked(l, e.window);
      if (!w || w->owner != self) continue;
      if (e.kind == x11::Event::Kind::close) {
        w->input.push_back(Input{wm_close, 0, std::nullopt});
      } else if (e.kind == x11::Event::Kind::lost) {
        // Closed as the user would close it: its owner destroys it and tells why.
        if (!std::exchange(w->lost, true)) w->input.push_back(Input{wm_close, 0, std::nullopt});
      } else if (e.kind == x11::Event::Kind::configure && !w->iconic &&
                 (e.width != w->outer.width() || e.height != w->outer.height())) {
        w->outer =
            Rect{w->outer.left, w->outer.top, w->outer.left + e.width, w->outer.top + e.height};
        w->input.push_back(Input{wm_size, size_restored, std::nullopt, size_lparam(client_of(*w))});
      }
    }
    for (auto& w : l.windows) {
      if (w->owner != self) continue;
      dispatched += std::exchange(w->posted, 0);
      for (Input& in : w->input) deliveries.push_back(Delivery{w->handle, std::move(in)});
      w->input.clear();
    }
  }
  for (Delivery& d : deliveries) {
    const auto lparam =
        d.input.rect ? reinterpret_cast<std::intptr_t>(&*d.input.rect) : d.input.lparam;
    const EditorScope scope(d.window);
    send_message(d.window, d.input.message, d.input.wparam, lparam);
    ++dispatched;
  }
  dispatched += dispatch_timers(l, self);
  dispatched += dispatch_sources();
  return dispatched;
}

// ---- editor windows ------------------------------------------------------------------------

std::string_view platform_type() {
  // Asked first by every editor's opening: a display that was missing is looked for again.
  return x11::available(true) ? "X11EmbedWindowID" : "HWND";
}

bool set_process_dpi_awareness_per_monitor_v2() {
  Layer& l = layer();
  std::lock_guard lock(l.mutex);
  // Once set, or once the process has windows (its main window), the call fails.
  if (l.process_aware || !l.windows.empty()) return false;
  l.process_aware = true;
  return true;
}

bool set_thread_dpi_awareness_per_monitor_v2() {
  thread_aware = true;
  return true;
}

bool register_class(std::u16string_view name, std::uint32_t class_style, WindowProc proc) {
  Layer& l = layer();
  std::lock_guard lock(l.mutex);
  if (name.empty() || l.classes.contains(name)) return false;  // already registered: fails
  l.classes.emplace(std::u16string(name), WindowClass{class_style, proc});
  return true;
}

std::expected<void, std::string> check_editor_display() {
  if (!real_windows()) return {};
  return x11::check_new_connection();
}

std::expected<Handle, std::string> create_window_ex(std::u16string_view class_name,
                                                    std::u16string_view title, std::uint32_t style,
                                                    int x, int y, int width, int height) {
  Layer& l = layer();
  std::lock_guard lock(l.mutex);
  auto cls = l.classes.find(class_name);
  if (cls == l.classes.end()) return std::unexpected(std::string(no_class_text));
  const int left = x == cw_usedefault ? 0 : x;
  const int top = y == cw_usedefault ? 0 : y;
  std::uint32_t xid = 0;
  if (real_windows()) {
    auto made = x11::create(class_name, title, left, top, std::max(1, width), std::max(1, height),
                            (style & ws_thickframe) != 0);
    if (!made) return std::unexpected(made.error());
    xid = *made;
  }
  auto w = std::make_unique<SimWindow>();
  w->xid = xid;
  w->handle = xid ? handle_of_xid(xid) : w.get();
  w->wake_fd = own_wake_fd();
  w->owner = std::this_thread::get_id();
  w->proc = cls->second.proc;
  w->class_name = std::u16string(class_name);
  w->title = std::u16string(title);
  w->style = style;
  w->dpi = l.default_dpi;
  w->dpi_aware = thread_aware || l.process_aware;
  w->outer = Rect{left, top, left + std::max(0, width), top + std::max(0, height)};
  Handle h = w->handle;
  l.windows.push_back(std::move(w));
  return h;
}

void set_user_data(Handle window, std::intptr_t value) {
  Layer& l = layer();
  std::lock_guard lock(l.mutex);
  if (SimWindow* w = find_locked(l, window)) w->user_data = value;
}

std::intptr_t user_data(Handle window) {
  return read_window(window, std::intptr_t{0}, [](const SimWindow& w) { return w.user_data; });
}

std::uint32_t dpi_for_window(Handle window) {
  return read_window(window, std::uint32_t{0}, [](const SimWindow& w) { return w.dpi; });
}

bool adjust_window_rect_for_dpi(Rect& rect, std::uint32_t style, std::uint32_t dpi) {
  if (dpi == 0) return false;
  const Rect f = frame_offsets(style, dpi);
  rect = Rect{rect.left + f.left, rect.top + f.top, rect.right + f.right, rect.bottom + f.bottom};
  return true;
}

std::expected<void, std::string> set_window_pos(Handle window, Handle insert_after, int x, int y,
                                                int width, int height, std::uint32_t flags) {
  Layer& l = layer();
  std::optional<Rect> resized;
  {
    std::lock_guard lock(l.mutex);
    SimWindow* w = find_locked(l, window);
    if (!w) return std::unexpected(std::string(bad_handle_text));
    if (!(flags & swp_nozorder)) {
      if (insert_after == hwnd_topmost) w->z_calls.emplace_back("topmost");
      if (insert_after == hwnd_notopmost) w->z_calls.emplace_back("notopmost");
    }
    const bool first_show = (flags & swp_showwindow) && !w->shown;
    if (flags & swp_showwindow) w->visible = w->shown = true;
    Rect next = w->outer;
    if (!(flags & swp_nomove)) next = Rect{x, y, x + next.width(), y + next.height()};
    if (!(flags & swp_nosize))
      next =
          Rect{next.left, next.top, next.left + std::max(0, width), next.top + std::max(0, height)};
    const bool size_changed =
        next.width() != w->outer.width() || next.height() != w->outer.height();
    const bool moved = next.left != w->outer.left || next.top != w->outer.top;
    w->outer = next;
    if ((size_changed || first_show) && !w->iconic) resized = client_of(*w);
    if (w->xid) {
      if (size_changed || moved)
        x11::move_resize(w->xid, next.left, next.top, next.width(), next.height(),
                         (w->style & ws_thickframe) != 0);
      if (flags & swp_showwindow) x11::map_raised(w->xid);
      if (!(flags & swp_nozorder) && (insert_after == hwnd_topmost)) x11::raise(w->xid);
    }
  }
  if (resized) send_message(window, wm_size, size_restored, size_lparam(*resized));
  return {};
}

bool show_window(Handle window, int command) {
  Layer& l = layer();
  bool was_visible = false;
  std::optional<std::pair<std::uintptr_t, Rect>> size;
  {
    std::lock_guard lock(l.mutex);
    SimWindow* w = find_locked(l, window);
    if (!w) return false;
    was_visible = w->visible;
    switch (command) {
      case sw_hide:
        w->visible = false;
        break;
      case sw_minimize:
        w->visible = true;
        if (!w->iconic) size = std::pair{size_minimized, Rect{}};
        w->iconic = true;
        break;
      case sw_restore:
        w->z_calls.emplace_back("restore");
        w->visible = true;
        if (w->iconic) {
          w->iconic = false;
          size = std::pair{size_restored, client_of(*w)};
        }
        break;
      default:
        w->visible = true;
        break;
    }
    if (command != sw_hide && !w->shown) {
      w->shown = true;
      if (!size && !w->iconic) size = std::pair{size_restored, client_of(*w)};
    }
    if (w->xid) {
      if (command == sw_hide) {
        x11::withdraw(w->xid);
      } else if (command == sw_minimize) {
        x11::iconify(w->xid);
      } else {
        x11::map_raised(w->xid);
      }
    }
  }
  if (size) send_message(window, wm_size, size->first, size_lparam(size->second));
  return was_visible;
}

bool is_iconic(Handle window) {
  return read_window(window, false, [](const SimWindow& w) { return w.iconic; });
}

bool set_foreground_window(Handle window) {
  Layer& l = layer();
  std::lock_guard lock(l.mutex);
  SimWindow* w = find_locked(l, window);
  if (!w) return false;
  w->z_calls.emplace_back("foreground");
  if (w->xid) x11::activate(w->xid);
  return true;
}

std::intptr_t def_window_proc(Handle window, std::uint32_t message, std::uintptr_t, std::intptr_t) {
  if (message == wm_close) destroy_window(window);
  return 0;
}

std::intptr_t send_message(Handle window, std::uint32_t message, std::uintptr_t wparam,
                           std::intptr_t lparam) {
  Layer& l = layer();
  WindowProc proc = nullptr;
  {
    std::lock_guard lock(l.mutex);
    SimWindow* w = find_locked(l, window);
    if (!w) return 0;
    proc = w->proc;
  }
  if (!proc) return def_window_proc(window, message, wparam, lparam);
  return proc(window, message, wparam, lparam);
}

Rect window_rect(Handle window) {
  return read_window(window, Rect{}, [](const SimWindow& w) { return w.outer; });
}

Rect client_rect(Handle window) {
  return read_window(window, Rect{}, [](const SimWindow& w) { return client_of(w); });
}

std::u16string window_title(Handle window) {
  return read_window(window, std::u16string(), [](const SimWindow& w) { return w.title; });
}

std::uint32_t window_style(Handle window) {
  return read_window(window, std::uint32_t{0}, [](const SimWindow& w) { return w.style; });
}

bool is_visible(Handle window) {
  return read_window(window, false, [](const SimWindow& w) { return w.visible; });
}

bool is_window(Handle window) {
  return read_window(window, false, [](const SimWindow&) { return true; });
}

namespace {

std::uint32_t xid_of(Handle window) {
  return read_window(window, std::uint32_t{0}, [](const SimWindow& w) { return w.xid; });
}

}  // namespace

EditorScope::EditorScope(Handle window) : previous_(x11::set_current_editor(xid_of(window))) {}

EditorScope::~EditorScope() {
  x11::set_current_editor(previous_);
}

DisplayFaults display_faults(Handle window) {
  const std::uint32_t xid = xid_of(window);
  if (xid == 0) return {};
  const x11::Faults f = x11::faults(xid);
  return DisplayFaults{f.errors, f.first_error, f.lost};
}

std::optional<std::string> take_display_fault(Handle window) {
  const std::uint32_t xid = xid_of(window);
  return xid == 0 ? std::nullopt : x11::take_fault(xid);
}

void adopt_toolkit_display(void* x_display) {
  if (x_display) x11::adopt_toolkit_display(x_display);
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

void set_default_dpi(std::uint32_t dpi) {
  Layer& l = layer();
  std::lock_guard lock(l.mutex);
  l.default_dpi = dpi;
}

void change_dpi(Handle window, std::uint32_t dpi) {
  Layer& l = layer();
  {
    std::lock_guard lock(l.mutex);
    SimWindow* w = find_locked(l, window);
    if (!w) return;
    const std::int64_t old_dpi = std::max<std::uint32_t>(w->dpi, 96);
    const std::int64_t new_dpi = std::max<std::uint32_t>(dpi, 96);
    w->dpi = dpi;
    const Rect& o = w->outer;
    const Rect suggested{o.left, o.top,
                         o.left + static_cast<std::int32_t>(o.width() * new_dpi / old_dpi),
                         o.top + static_cast<std::int32_t>(o.height() * new_dpi / old_dpi)};
    const auto wparam = static_cast<std::uintptr_t>((dpi & 0xFFFF) << 16 | (dpi & 0xFFFF));
    w->input.push_back(Input{wm_dpichanged, wparam, suggested});
    wake_owner_locked(l, *w);
  }
}

void user_close(Handle window) {
  Layer& l = layer();
  {
    std::lock_guard lock(l.mutex);
    SimWindow* w = find_locked(l, window);
    if (!w) return;
    w->input.push_back(Input{wm_close, 0, std::nullopt});
    wake_owner_locked(l, *w);
  }
}

std::vector<Handle> windows_of_class(std::u16string_view class_name) {
  Layer& l = layer();
  std::lock_guard lock(l.mutex);
  std::vector<Handle> out;
  for (auto& w : l.windows)
    if (w->class_name == class_name) out.push_back(w->handle);
  return out;
}

std::vector<std::string> z_order_calls(Handle window) {
  return read_window(window, std::vector<std::string>{},
                     [](const SimWindow& w) { return w.z_calls; });
}

std::uint64_t descriptor_polls() {
  return layer().descriptor_polls.load(std::memory_order_relaxed);
}

bool created_dpi_aware(Handle window) {
  return read_window(window, false, [](const SimWindow& w) { return w.dpi_aware; });
}

}  // namespace sim

}  // namespace quorvel::rack::window
