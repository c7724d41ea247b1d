// The process's X error handlers (see x11.hpp), and the XOpenDisplay and XCloseDisplay that every
// X client in the process goes through: the program exports both, so a plug-in's (and the page
// host toolkit's) calls come here as well as ours. Each connection is then known from its opening,
// with the editor window it was opened for, and is given an I/O error exit handler that keeps the
// process going when the connection is lost (Xlib's own exits).
//
// The handlers run on whichever thread met the error, inside Xlib: they take the registry's lock
// only, and no Xlib call is ever made while it is held.
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "native/x11.hpp"
#include "quorvel/base/log.hpp"

// Last: Xlib's macros (Always, None, Bool) would change the names of the headers above.
#include <X11/Xlib.h>

namespace quorvel::rack::window::x11 {

namespace {

constexpr std::string_view log_target = "quorvel_rack::editor";
constexpr const char* x_error_text = "X error in the editor: {}";
constexpr const char* lost_text = "the editor was closed: the connection to the X server was lost";

enum class Kind : std::uint8_t { plugin, own, toolkit };

struct DisplayRecord {
  Kind kind = Kind::plugin;
  std::uint64_t serial = 0;  // which opening of a connection at this address
  std::uint32_t editor = 0;  // the editor window whose errors they are, 0 while none is known
  bool lost = false;
};

struct EditorRecord {
  Faults faults;
  bool told_error = false;
  bool told_lost = false;
};

struct Registry {
  std::mutex mutex;
  std::map<const void*, DisplayRecord> displays;
  std::map<std::uint32_t, EditorRecord> editors;
  std::uint64_t next_serial = 1;
  std::uint64_t stray = 0;
  // The names of the displays whose servers our own connections lost.
  std::vector<std::string> lost_displays;
  // The handlers in place when ours were installed (a toolkit's that came first, or Xlib's).
  XErrorHandler before_error = nullptr;
  XIOErrorHandler before_io = nullptr;
  // The toolkit's handlers, in front of ours when its display was adopted, or in place before
  // ours.
  XErrorHandler toolkit_error = nullptr;
  XIOErrorHandler toolkit_io = nullptr;
};

// Never destroyed: a thread's connection may close (and meet its lost server) as the process ends.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

thread_local std::uint32_t current_editor = 0;

// The toolkit's handler for an error on its display; null for any other display.
XErrorHandler toolkit_error_handler(Registry& r, const void* display, bool& own) {
  std::lock_guard lock(r.mutex);
  auto it = r.displays.find(display);
  own = it != r.displays.end() && it->second.kind == Kind::own;
  if (it == r.displays.end() || it->second.kind != Kind::toolkit) return nullptr;
  return r.toolkit_error;
}

int on_x_error(Display* d, XErrorEvent* e) {
  Registry& r = registry();
  bool own = false;
  if (XErrorHandler toolkit = toolkit_error_handler(r, d, own)) return toolkit(d, e);
  // Ours: a request that named a plug-in's child window just after it went away.
  if (own) return 0;
  char code[128] = "";
  XGetErrorText(d, e->error_code, code, sizeof code);
  const std::string text =
      fmt::format("{} in {}", code, request_name(d, e->request_code, e->minor_code));
  bool first_stray = false;
  {
    std::lock_guard lock(r.mutex);
    DisplayRecord& rec = r.displays[d];
    if (rec.kind == Kind::toolkit) return 0;  // adopted with no handler before ours
    if (current_editor != 0) rec.editor = current_editor;
    // An error naming an editor window (a window the plug-in asked for inside it, refused) is
    // that editor's, whichever editor the connection was opened for: a plug-in's one connection
    // may serve several editors, or have been opened before any.
    const bool names_window = e->error_code == BadWindow || e->error_code == BadDrawable;
    const auto named = static_cast<std::uint32_t>(e->resourceid);
    auto editor = names_window && named != 0 ? r.editors.find(named) : r.editors.end();
    if (editor == r.editors.end()) editor = r.editors.find(rec.editor);
    if (editor != r.editors.end() && editor->first != 0) {
      Faults& f = editor->second.faults;
      if (f.errors++ == 0) f.first_error = text;
      return 0;
    }
    first_stray = r.stray++ == 0;
  }
  if (first_stray)
    base::log::warn(log_target, "X error on a plug-in's connection of no editor: {}", text);
  return 0;
}

int on_io_error(Display* d) {
  Registry& r = registry();
  XIOErrorHandler toolkit = nullptr;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.displays.find(d);
    if (it != r.displays.end() && it->second.kind == Kind::toolkit) toolkit = r.toolkit_io;
  }
  // The toolkit's ends the process: the page host's own display is gone.
  if (toolkit) return toolkit(d);
  return 0;  // the connection's exit handler follows
}

// Xlib calls it once the connection is broken; returning keeps the process going, and every later
// call on the connection returns at once.
void on_connection_lost(Display* d, void*) {
  Registry& r = registry();
  bool first = false;
  {
    std::lock_guard lock(r.mutex);
    DisplayRecord& rec = r.displays[d];
    first = !rec.lost;
    rec.lost = true;
    const std::string name = DisplayString(d);
    if (rec.kind == Kind::own &&
        std::find(r.lost_displays.begin(), r.lost_displays.end(), name) == r.lost_displays.end())
      r.lost_displays.push_back(name);
    if (auto editor = r.editors.find(rec.editor); rec.editor != 0 && editor != r.editors.end())
      editor->second.faults.lost = true;
  }
  if (first) base::log::warn(log_target, "the connection to the X server was lost");
}

}  // namespace

void install_error_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    Registry& r = registry();
    const XErrorHandler error = XSetErrorHandler(&on_x_error);
    const XIOErrorHandler io = XSetIOErrorHandler(&on_io_error);
    std::lock_guard lock(r.mutex);
    r.before_error = error;
    r.before_io = io;
  });
}

void adopt_toolkit_display(void* display) {
  install_error_handlers();
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.displays[display].kind = Kind::toolkit;
  }
  // The toolkit set its handlers when it opened its display (GDK does, in place of any before):
  // ours go in front again, and the toolkit's take its own display's errors. A toolkit that came
  // before ours were installed left its handlers in place then.
  const XErrorHandler error = XSetErrorHandler(&on_x_error);
  const XIOErrorHandler io = XSetIOErrorHandler(&on_io_error);
  std::lock_guard lock(r.mutex);
  r.toolkit_error = error != &on_x_error ? error : r.before_error;
  r.toolkit_io = io != &on_io_error ? io : r.before_io;
}

void note_own_connection(void* display) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.displays[display].kind = Kind::own;
}

bool connection_lost(void* display) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.displays.find(display);
  return it != r.displays.end() && it->second.lost;
}

bool display_lost() {
  const char* named = XDisplayName(nullptr);
  const std::string name = named ? named : "";
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return std::find(r.lost_displays.begin(), r.lost_displays.end(), name) != r.lost_displays.end();
}

std::uint32_t set_current_editor(std::uint32_t window) {
  return std::exchange(current_editor, window);
}

void editor_created(std::uint32_t window) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.editors[window] = EditorRecord{};
}

void editor_destroyed(std::uint32_t window) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.editors.erase(window);
  for (auto& [display, rec] : r.displays)
    if (rec.editor == window) rec.editor = 0;
}

void mark_editor_lost(std::uint32_t window) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.editors.find(window); it != r.editors.end()) it->second.faults.lost = true;
}

bool editor_lost(std::uint32_t window) {
  return faults(window).lost;
}

Faults faults(std::uint32_t window) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.editors.find(window);
  return it == r.editors.end() ? Faults{} : it->second.faults;
}

std::optional<std::string> take_fault(std::uint32_t window) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.editors.find(window);
  if (it == r.editors.end()) return std::nullopt;
  EditorRecord& e = it->second;
  if (e.faults.errors > 0 && !e.told_error) {
    e.told_error = true;
    return fmt::format(x_error_text, e.faults.first_error);
  }
  if (e.faults.lost && !e.told_lost) {
    e.told_lost = true;
    return std::string(lost_text);
  }
  return std::nullopt;
}

std::uint64_t stray_errors() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.stray;
}

namespace {

// A connection was opened: known from now on (for the editor being opened on this thread, if
// any), with the exit handler that keeps the process going when it is lost.
void note_opened(Display* d) {
  install_error_handlers();
  XSetIOErrorExitHandler(d, &on_connection_lost, nullptr);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.displays[d] = DisplayRecord{Kind::plugin, r.next_serial++, current_editor, false};
}

// The connection at `d` is being closed: the serial of its record, so that only that record is
// dropped once it is closed (the address may be a new connection's by then).
std::uint64_t note_closing(Display* d) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.displays.find(d);
  return it == r.displays.end() ? 0 : it->second.serial;
}

void note_closed(Display* d, std::uint64_t serial) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.displays.find(d);
  if (it != r.displays.end() && it->second.serial == serial) r.displays.erase(it);
}

}  // namespace

}  // namespace quorvel::rack::window::x11

namespace {

template <class F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Xlib's, through the registry (see the top of this file).
extern "C" Display* XOpenDisplay(const char* name) {
  using Open = Display* (*)(const char*);
  static const Open real = next_definition<Open>("XOpenDisplay");
  Display* d = real ? real(name) : nullptr;
  if (d) quorvel::rack::window::x11::note_opened(d);
  return d;
}

extern "C" int XCloseDisplay(Display* d) {
  using Close = int (*)(Display*);
  static const Close real = next_definition<Close>("XCloseDisplay");
  const std::uint64_t serial = quorvel::rack::window::x11::note_closing(d);
  const int result = real ? real(d) : 0;
  quorvel::rack::window::x11::note_closed(d, serial);
  return result;
}
