// Plug-in editors in real X11 windows, on an X server of the process's own (Xvfb): the Debian
// VST2 plug-ins' editors (each editor build once), our VST2 test effect and our VST3 test plug-in
// (an XEmbed client, as VSTGUI's editors are, whose editor draws one colour and records clicks,
// also with each of its calls failing). Each editor is opened, looked at (a mapped window of the
// view's size, with pixels the plug-in drew), clicked, resized, closed, and opened again (each
// Debian editor in a child process of its own, which also closes it at once after opening). The
// process runs with the rack's X error handlers, as the program does: the X errors each editor
// met are checked, and X faults (a refused request, the X server killed under an open editor, or
// one at its client limit) end no process. Without a display the same editors are refused with a
// text.
//
// The pixels are read from the screen (the root window) where the editor window is, so that a
// read never names a window the server could refuse.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "debian_vst2.hpp"
#include "quorvel/base/hex.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/testing/xvfb.hpp"
#include "quorvel/rack/editor.hpp"
#include "quorvel/rack/instance.hpp"
#include "quorvel/rack/module.hpp"
#include "quorvel/rack/testing/window_sim.hpp"
#include "quorvel/rack/vst2_adapter.hpp"
#include "quorvel/rack/window.hpp"
#include "qvt_x11_colour.hpp"
#include "rack_test_support.hpp"

// Last: Xlib's macros (None, Bool, Status) would change the names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

using namespace quorvel::rack;
namespace fs = std::filesystem;
using rack_test::CallLog;
using rack_test::set_env;

#if defined(__SANITIZE_ADDRESS__)
// The foreign plug-ins leave allocations of their own behind (see the VST2 sweep).
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}
#endif

namespace {

constexpr const char* rack_name = "Rack";

// The X server and a HOME of the plug-ins' own, for the whole process. The display is set before
// the window layer first looks for one.
class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    home_.emplace();
    unsetenv("WAYLAND_DISPLAY");
    // Servers started at the same moment by tests side by side race for the first free display:
    // each process asks for a display of its own (from its process id) that no server answers
    // yet, with a screen width of its own, and takes it when it shows that width.
    XInitThreads();  // before any other Xlib call of the process, as the window layer asks
    for (int attempt = 0; attempt < 8; ++attempt) {
      const long n = 1000 + (static_cast<long>(::getpid()) * 31 + attempt * 7919) % 30000;
      const std::string name = ":" + std::to_string(n);
      if (::Display* taken = XOpenDisplay(name.c_str())) {
        XCloseDisplay(taken);
        continue;
      }
      const int width = 1400 + static_cast<int>(n % 400);
      xvfb_.emplace(fmt::format("{}x1000x24", width), name);
      ::Display* d = xvfb_->display().empty() ? nullptr : XOpenDisplay(name.c_str());
      const bool ours = d && DisplayWidth(d, DefaultScreen(d)) == width;
      if (d) XCloseDisplay(d);
      if (ours) break;
      xvfb_.reset();
    }
    ASSERT_TRUE(xvfb_ && !xvfb_->display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ASSERT_TRUE(window::platform_type() == "X11EmbedWindowID");
  }
  void TearDown() override {
    xvfb_.reset();
    home_.reset();
  }

 private:
  std::optional<rack_test::PluginHome> home_;
  std::optional<quorvel::base::testing::Xvfb> xvfb_;
};
[[maybe_unused]] auto* const display_env = ::testing::AddGlobalTestEnvironment(new XServer);

// The test's own look at the screen: its own connection, used only on this thread.
class ScreenLook {
 public:
  ScreenLook() : d_(XOpenDisplay(nullptr)) {}
  ~ScreenLook() {
    if (d_) XCloseDisplay(d_);
  }
  bool open() const { return d_ != nullptr; }

  // Whether the window is a child of the root now (a top-level window that exists).
  bool exists(Window w) {
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &n)) return false;
    const bool found = std::find(children, children + n, w) != children + n;
    if (children) XFree(children);
    return found;
  }
  struct Geometry {
    bool viewable = false;
    int x = 0, y = 0, width = 0, height = 0;
  };
  Geometry geometry(Window w) {
    Geometry g;
    if (!exists(w)) return g;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d_, w, &a)) return g;
    g.viewable = a.map_state == IsViewable;
    g.x = a.x;
    g.y = a.y;
    g.width = a.width;
    g.height = a.height;
    return g;
  }
  // The screen's pixels where the window is (the part on the screen), as 0xRRGGBB.
  std::vector<unsigned long> pixels(Window w) {
    std::vector<unsigned long> out;
    const Geometry g = geometry(w);
    if (!g.viewable) return out;
    const int sw = DisplayWidth(d_, DefaultScreen(d_)), sh = DisplayHeight(d_, DefaultScreen(d_));
    const int x0 = std::max(g.x, 0), y0 = std::max(g.y, 0);
    const int x1 = std::min(g.x + g.width, sw), y1 = std::min(g.y + g.height, sh);
    if (x1 <= x0 || y1 <= y0) return out;
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), x0, y0, static_cast<unsigned>(x1 - x0),
                            static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
    if (!img) return out;
    out.reserve(static_cast<std::size_t>((x1 - x0) * (y1 - y0)));
    for (int y = 0; y < y1 - y0; ++y)
      for (int x = 0; x < x1 - x0; ++x) out.push_back(XGetPixel(img, x, y) & 0xFFFFFF);
    XDestroyImage(img);
    return out;
  }
  // Pixels that are not the window's own black background: what the plug-in drew.
  std::size_t drawn(Window w) {
    auto p = pixels(w);
    return static_cast<std::size_t>(
        std::count_if(p.begin(), p.end(), [](unsigned long v) { return v != 0; }));
  }
  // Whether a window inside a top-level window is mapped.
  bool mapped(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(d_, w, &a) && a.map_state != IsUnmapped;
  }
  // Sets the flags of a window's _XEMBED_INFO (version 0), as its XEmbed client does.
  void set_xembed_flags(Window w, long flags) {
    const Atom info = XInternAtom(d_, "_XEMBED_INFO", False);
    const long fields[2] = {0, flags};
    XChangeProperty(d_, w, info, info, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(fields), 2);
    XSync(d_, False);
  }
  // The width of a window inside a top-level window (0 when it is gone).
  int inner_width(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(d_, w, &a) ? a.width : 0;
  }
  // The window under the screen point, deepest first from the top-level window at it.
  Window deepest_at(int x, int y) {
    Window root = DefaultRootWindow(d_), child = root, last = None;
    int wx, wy;
    while (child != None) {
      last = child;
      Window next = None;
      if (!XTranslateCoordinates(d_, root, child, x, y, &wx, &wy, &next)) break;
      child = next;
    }
    return last;
  }
  // A real click of the first button at the screen point (through the server's test extension).
  void click(int x, int y) {
    XTestFakeMotionEvent(d_, DefaultScreen(d_), x, y, CurrentTime);
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XSync(d_, False);
  }
  // Gives the window the input focus, as a window manager does when the user activates it; none
  // gives it back to the root.
  void focus(Window w) {
    XSetInputFocus(d_, w == None ? PointerRoot : w, RevertToPointerRoot, CurrentTime);
    XSync(d_, False);
  }
  // Whether the window tells the window manager that it has exactly this size.
  bool fixed_size(Window w, int width, int height) {
    XSizeHints hints{};
    long supplied = 0;
    if (!exists(w) || !XGetWMNormalHints(d_, w, &hints, &supplied)) return false;
    return (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == width &&
           hints.max_width == width && hints.min_height == height && hints.max_height == height;
  }
  // Sends a client message to a window (of another client), as another program may.
  void send_client_message(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "QUORVEL_TEST", False);
    e.xclient.format = 32;
    XSendEvent(d_, w, False, NoEventMask, &e);
    XSync(d_, False);
  }
  // Destroys the window, as another program does (`xdotool windowclose`, a window manager's kill).
  void destroy(Window w) {
    XDestroyWindow(d_, w);
    XSync(d_, False);
  }
  // Sizes the window as a window manager does when the user drags its border.
  void drag_to(Window w, int width, int height) {
    XResizeWindow(d_, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(d_, False);
  }

 private:
  ::Display* d_;
};

Window xid(window::Handle h) {
  return static_cast<Window>(reinterpret_cast<std::uintptr_t>(h));
}

// Pumps the thread's window messages until `done` holds; false when it did not within a limit
// that only a broken editor reaches.
template <class F>
bool pump_until(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    window::wait_for_input(std::chrono::milliseconds(20));
    window::dispatch_pending();
  }
  return true;
}

// Pumps until the editor's idle timer (every 30 ms) has run `n` times more: VST2 effects read
// their own events and draw from their idle.
void pump_idles(int n) {
  struct Counter {
    int ticks = 0;
  } c;
  const window::SourceId id = window::add_thread_timer(vst2_idle_interval_ms, [&] { ++c.ticks; });
  pump_until([&] { return c.ticks >= n; });
  window::remove_source(id);
}

// After a click at `x` in our view `width` wide: empty when the view recorded it and set its
// first parameter to where it fell, as the user's edit the instance reads; otherwise the reason.
std::string click_edits(PluginInstance& inst, CallLog* log, int width, int x) {
  if (!pump_until([&] { return !log->matching("view.click").empty(); }))
    return "the click never reached the editor";
  const std::vector<ParamEdit> expected{{0, static_cast<double>(x) / width}};
  std::vector<ParamEdit> edits;
  pump_until([&] {
    for (const ParamEdit& e : inst.take_edits().edits) edits.push_back(e);
    return !edits.empty();
  });
  if (edits != expected)
    return fmt::format("the click at {} of {} made {} edits, the first {}={}", x, width,
                       edits.size(), edits.empty() ? 0 : edits[0].id,
                       edits.empty() ? 0.0 : edits[0].value);
  return {};
}

// What one editor must show, and the outcome of one opening.
struct Expect {
  bool draws = true;            // the plug-in fills its window with pixels of its own
  bool click_recorded = false;  // our test view records the click in its call log
  bool resizable = false;       // the view follows a drag of the window's border
  bool ours = true;             // our own plug-in: no X error on its connection
};

// Empty when the editor passed one round (open, look, click, resize, close); otherwise the
// reason. `opened` tells whether it opened at all.
std::string editor_round(ScreenLook& screen, PluginInstance& inst, const Expect& expect,
                         CallLog* log) {
  auto editor = EditorWindow::open(inst, rack_name);
  if (!editor) return "open: " + editor.error().display();
  const Window w = xid(editor->window());
  // The view's own size, or the default one when it gives none.
  vst3::ViewRect size = default_view_rect;
  if (editor->state()->view->getSize(&size) != vst3::kResultOk || size.right - size.left <= 0 ||
      size.bottom - size.top <= 0)
    size = default_view_rect;
  const int vw = size.right - size.left, vh = size.bottom - size.top;
  if (!pump_until([&] { return screen.geometry(w).viewable; })) return "window never mapped";
  const auto g = screen.geometry(w);
  if (g.width != vw || g.height != vh)
    return fmt::format("window {}x{}, view {}x{}", g.width, g.height, vw, vh);
  const window::Rect client = window::client_rect(editor->window());
  if (client.width() != vw || client.height() != vh) return "client area not the view's size";
  if (expect.draws && !pump_until([&] { return screen.drawn(w) > 0; }))
    return "nothing drawn in the window";

  // A click near the top left corner lands on the plug-in's own window, which takes it.
  const int cx = g.x + std::min(12, g.width / 2), cy = g.y + std::min(12, g.height / 2);
  const Window under = screen.deepest_at(cx, cy);
  if (expect.draws && under == w) return "no plug-in window under the click";
  screen.click(cx, cy);
  if (expect.click_recorded) {
    // Our view is an XEmbed client: told once that it is embedded in the editor window.
    const std::vector<std::string> told{"view.xembed embedded parent version 0"};
    if (!pump_until([&] { return !log->matching("view.xembed embedded").empty(); }) ||
        log->matching("view.xembed embedded") != told)
      return fmt::format("the view was not told it is embedded in the editor window: {}",
                         fmt::join(log->matching("view.xembed"), ", "));
    // The view's window is at the editor window's top left corner.
    if (std::string reason = click_edits(inst, log, screen.inner_width(under), cx - g.x);
        !reason.empty())
      return reason;
  }
  pump_idles(2);

  if (expect.resizable) {
    // The user drags the border: the view is told its new size.
    screen.drag_to(w, vw + 40, vh + 30);
    if (!pump_until([&] {
          return !log->matching(fmt::format("view.onSize {}x{}", vw + 40, vh + 30)).empty();
        }))
      return "the view was not told its new size";
  } else if (!screen.fixed_size(w, vw, vh)) {
    // Any other window keeps the view's size: the window manager is told so.
    return "the window manager may resize a fixed editor";
  }
  pump_idles(2);
  if (!window::is_window(editor->window())) return "the window went away";
  // The X errors on the plug-in's connections are its editor's, under the program's handler.
  const window::DisplayFaults faults = window::display_faults(editor->window());
  if (faults.x_errors > 0 && expect.ours)
    return fmt::format("{} X errors, the first: {}", faults.x_errors, faults.first_error);
  if (faults.x_errors > 0)
    std::printf("%llu X errors in the editor, the first: %s\n",
                static_cast<unsigned long long>(faults.x_errors), faults.first_error.c_str());

  editor = std::unexpected(RackError::unsupported("closed"));
  window::dispatch_pending();
  if (screen.exists(w)) return "the window is still there after closing";
  return {};
}

std::string open_twice(ScreenLook& screen, PluginInstance& inst, const Expect& expect,
                       CallLog* log = nullptr) {
  for (int round = 0; round < 2; ++round) {
    if (log) log->clear();
    std::string reason = editor_round(screen, inst, expect, log);
    if (!reason.empty()) return fmt::format("{} (opening {})", reason, round + 1);
  }
  return {};
}

}  // namespace

// The Debian VST2 plug-ins whose editors are builds of their own: every DPF and Dragonfly effect
// (each links its own copy of its toolkit) and one effect of each LSP family. The variants of an
// LSP family (mono, stereo, left/right, mid/side, x2 … x32) are shims of one core library that
// draw the same editor with more or fewer channels; opening all 130 of them took about three
// quarters of this test's time without reaching any code the first of a family does not.
std::vector<fs::path> debian_vst2_editor_builds() {
  std::vector<fs::path> out;
  std::vector<std::string> families;
  for (const fs::path& p : rack_test::debian_vst2_plugins()) {
    if (p.parent_path().filename() == "lsp-plugins") {
      std::string family = quorvel::base::path_to_utf8_lossy(p.stem());
      for (bool cut = true; cut;) {
        cut = false;
        for (const std::string_view tail :
             {"-mono", "-stereo", "-lr", "-ms", "-x2", "-x4", "-x8", "-x16", "-x32"}) {
          if (family.ends_with(tail)) {
            family.resize(family.size() - tail.size());
            cut = true;
          }
        }
      }
      if (std::find(families.begin(), families.end(), family) != families.end()) continue;
      families.push_back(family);
    }
    out.push_back(p);
  }
  return out;
}

// ---- each Debian editor in a process of its own --------------------------------------------
//
// A foreign editor that crashes takes its process with it (in the program too: plug-ins run in
// the program's process). So that one such crash is reported as that plug-in's and the sweep goes
// on, each editor is opened in a child process, which tells the test what it did through a pipe.
// A crash is the plug-in's only when it happens on a thread the plug-in started, outside this
// executable's code (the rack library is linked into it), or when the C library ends the process
// (SIGABRT, as it does when it finds its heap damaged) on the test's own thread while that thread
// is inside a call into the plug-in's library. ProM's editor (libprojectM 3.1.12) writes into its
// own freed preset factory at every close, and the C library finds the damage where it next
// touches that block's chunk: mostly in the same close, which frees about 50,000 blocks after the
// write, against a few dozen frees and allocations of ours before the next call into the plug-in.
// Any other crash on the test's own thread, or in our code on any thread, fails the test like any
// other fault.

namespace {

// The executable code of one loaded object.
struct CodeRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool holds(std::uintptr_t pc) const { return pc >= begin && pc < end; }
};

// What the child's crash handler needs, set before anything can crash.
struct CrashReport {
  int fd = -1;            // the pipe to the test
  pid_t main_thread = 0;  // the child's own thread
  CodeRange exe;          // this executable's code
  CodeRange plugin;       // the plug-in library's, once it is loaded
} crash_report;

// Appends `v` in hexadecimal (the handler may not format with the C library).
std::size_t put_hex(char* out, std::uintptr_t v) {
  char digits[2 * sizeof v];
  std::size_t n = 0;
  do {
    digits[n++] = quorvel::base::hex_digit(static_cast<unsigned>(v));
    v >>= 4;
  } while (v);
  for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

std::size_t put_text(char* out, std::size_t room, const char* text) {
  std::size_t n = 0;
  while (text && text[n] && n < room) {
    out[n] = text[n];
    ++n;
  }
  return n;
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    default:
      return "SIGABRT";
  }
}

// The innermost frame of the plug-in's library on the calling thread's stack; 0 when the thread
// is not inside a call into it. (The unwinder was loaded before: see install_crash_report.)
std::uintptr_t plugin_frame() {
  if (crash_report.plugin.begin == 0) return 0;
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  for (int i = 0; i < n; ++i) {
    const auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
    if (crash_report.plugin.holds(pc)) return pc;
  }
  return 0;
}

// Writes "crash <signal> <plugin|plugin-call|ours> <file>+0x<offset>" to the test ("plugin-call":
// the C library's end on our thread inside a call into the plug-in, at the plug-in's innermost
// frame); the handler is reset before it runs, so the fault then happens again with the default
// action (the process ends with the signal, and leaves its core where cores are kept).
void on_crash(int signal, siginfo_t*, void* context) {
#if defined(__x86_64__)
  std::uintptr_t pc =
      static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#else
  (void)context;
  std::uintptr_t pc = 0;  // unknown: counted as ours below
#endif
  const bool our_thread = static_cast<pid_t>(::syscall(SYS_gettid)) == crash_report.main_thread;
  const bool our_code = pc == 0 || crash_report.exe.holds(pc);
  const std::uintptr_t in_plugin =
      signal == SIGABRT && our_thread && !our_code ? plugin_frame() : 0;
  if (in_plugin) pc = in_plugin;
  // The module the fault is in, by name, for the report.
  Dl_info info{};
  const bool known = ::dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname;
  char line[512];
  std::size_t n = put_text(line, 64, "crash ");
  n += put_text(line + n, 8, signal_name(signal));
  n += put_text(line + n, 16,
                in_plugin                ? " plugin-call "
                : our_thread || our_code ? " ours "
                                         : " plugin ");
  const char* file = known ? std::strrchr(info.dli_fname, '/') : nullptr;
  n += put_text(line + n, 300, file ? file + 1 : known ? info.dli_fname : "?");
  n += put_text(line + n, 4, "+0x");
  n += put_hex(line + n, pc - (known ? reinterpret_cast<std::uintptr_t>(info.dli_fbase) : 0));
  line[n++] = '\n';
  [[maybe_unused]] ssize_t written = ::write(crash_report.fd, line, n);
}

// The loaded code of the object at load address `base`, from its program headers; none given:
// the first object, the executable itself.
CodeRange loaded_code(std::optional<std::uintptr_t> base) {
  struct Look {
    std::optional<std::uintptr_t> base;
    CodeRange found;
  } look{base, {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& l = *static_cast<Look*>(data);
        if (l.base && info->dlpi_addr != *l.base) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
          l.found =
              CodeRange{info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
        }
        return 1;
      },
      &look);
  return look.found;
}

// From now on a crash inside a call into the module's library can be told as the plug-in's.
void note_plugin_library(const PluginModule& module) {
  link_map* map = nullptr;
  if (::dlinfo(const_cast<void*>(module.library_handle()), RTLD_DI_LINKMAP, &map) == 0 && map)
    crash_report.plugin = loaded_code(map->l_addr);
}

void install_crash_report(int fd) {
  crash_report.fd = fd;
  crash_report.main_thread = static_cast<pid_t>(::syscall(SYS_gettid));
  crash_report.exe = loaded_code(std::nullopt);
  // The unwinder loads its library at its first use: done now, not in a handler of a process
  // whose heap may be damaged.
  void* frames[1];
  ::backtrace(frames, 1);
  struct sigaction sa {};
  sa.sa_sigaction = &on_crash;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(s, &sa, nullptr);
}

void tell(int fd, const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
}

// Whether the plug-in has an editor at all (the view is made and let go, never attached).
bool has_editor(const PluginInstance& inst) {
  const std::shared_ptr<InstanceCore>& core = inst.core();
  return core && core->controller &&
         ComPtr<vst3::IPlugView>::adopt(core->controller->createView("editor"));
}

// The child's instance of the plug-in's first class, its library known to the crash report from
// its loading on; or why there is none.
std::expected<PluginInstance, std::string> child_instance(const fs::path& path) {
  auto module = PluginModule::load(path);
  if (!module) return std::unexpected("load: " + module.error().display());
  note_plugin_library(**module);
  auto inst = PluginInstance::create(*module, (*module)->classes().at(0).cid, "VESKO DUO");
  if (!inst) return std::unexpected("create: " + inst.error().display());
  return std::move(*inst);
}

// The child's part: load the plug-in, open its editor twice, and say how it went ("step …" lines
// as it goes, then "none", "pass" or "fail <reason>").
void editor_child(const fs::path& path, int fd) {
  ScreenLook screen;
  if (!screen.open()) return tell(fd, "fail the test cannot open the display");
  tell(fd, "step load");
  auto inst = child_instance(path);
  if (!inst) return tell(fd, "fail " + inst.error());
  if (!has_editor(*inst)) return tell(fd, "none");
  // The program closes editors itself (a filter removed, a stop): at once after opening, and
  // after a short look.
  std::string reason;
  for (const int pause_ms : {0, 300}) {
    tell(fd, fmt::format("step closed {} ms after opening", pause_ms));
    auto editor = EditorWindow::open(*inst, rack_name);
    if (!editor) return tell(fd, "fail open: " + editor.error().display());
    if (pause_ms > 0) window::pump_messages_for(std::chrono::milliseconds(pause_ms));
  }
  tell(fd, "step editor");
  reason = open_twice(screen, *inst, Expect{.ours = false});
  tell(fd, "step release");
  inst = std::unexpected("released");  // its library with it
  tell(fd, reason.empty() ? "pass" : "fail " + reason);
}

// How one plug-in's child went.
struct ChildOutcome {
  enum class Kind { passed, no_editor, failed, plugin_crash } kind = Kind::failed;
  std::string text;  // the failure, or where the plug-in crashed
};

// The lines of the child's pipe until its end; false when it stays open past a limit that only a
// hung editor reaches.
bool read_lines(int fd, std::vector<std::string>& lines) {
  std::string partial;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 120'000) != 1) return false;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = partial.find('\n')) != std::string::npos;) {
      lines.push_back(partial.substr(0, eol));
      partial.erase(0, eol + 1);
    }
  }
  if (!partial.empty()) lines.push_back(partial);
  return true;
}

// Runs `body` in a child process with the crash report installed; `body` tells the test how it
// went through the descriptor it is given.
template <class Body>
ChildOutcome run_child(Body body) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {ChildOutcome::Kind::failed, "pipe failed"};
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) return {ChildOutcome::Kind::failed, "fork failed"};
  if (child == 0) {
    ::close(p[0]);
    install_crash_report(p[1]);
    body(p[1]);
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(p[1]);
  std::vector<std::string> lines;
  const bool ended = read_lines(p[0], lines);
  ::close(p[0]);
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::string step = "starting", crash, verdict;
  for (const std::string& l : lines) {
    if (l.starts_with("step "))
      step = l.substr(5);
    else if (l.starts_with("crash "))
      crash = l.substr(6);
    else
      verdict = l;
  }
  if (!ended) return {ChildOutcome::Kind::failed, "no answer within two minutes, at " + step};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !verdict.empty()) {
    if (verdict == "pass") return {ChildOutcome::Kind::passed, {}};
    if (verdict == "none") return {ChildOutcome::Kind::no_editor, {}};
    return {ChildOutcome::Kind::failed, verdict.substr(verdict.find(' ') + 1)};
  }
  const std::string how = WIFSIGNALED(status) ? fmt::format("signal {}", WTERMSIG(status))
                                              : fmt::format("exit {}", WEXITSTATUS(status));
  // "<signal> plugin|plugin-call|ours <where>"
  const std::size_t space = crash.find(' ');
  if (space != std::string::npos && crash.compare(space + 1, 7, "plugin ") == 0)
    return {ChildOutcome::Kind::plugin_crash,
            fmt::format("{} on a thread of its own in {} (at {})", crash.substr(0, space),
                        crash.substr(space + 8), step)};
  if (space != std::string::npos && crash.compare(space + 1, 12, "plugin-call ") == 0)
    return {ChildOutcome::Kind::plugin_crash,
            fmt::format("{} inside a call into it, in {} (at {})", crash.substr(0, space),
                        crash.substr(space + 13), step)};
  return {ChildOutcome::Kind::failed,
          fmt::format("the process ended ({}) at {}{}", how, step,
                      crash.empty() ? std::string() : ": crash " + crash)};
}

ChildOutcome run_editor_child(const fs::path& path) {
  return run_child([&](int fd) { editor_child(path, fd); });
}

}  // namespace

// Those editors (effects without one are counted apart), in shards: each shard is a process with
// an X server of its own, and each plug-in a child of it. Every Debian VST2 plug-in, without a
// display, is refused an editor by the plug-ins' own sweep.
constexpr int shard_count = 6;
class DebianVst2Editors : public ::testing::TestWithParam<int> {};

TEST_P(DebianVst2Editors, EachOpensDrawsTakesAClickResizesClosesAndReopens) {
  const std::vector<fs::path> all = debian_vst2_editor_builds();
  if (all.empty())
    GTEST_SKIP() << "no VST2 plug-ins installed under /usr/lib/vst or /usr/lib/lxvst";
  std::size_t with_editor = 0, without = 0;
  std::vector<std::string> plugin_crashes;
  for (std::size_t i = static_cast<std::size_t>(GetParam()); i < all.size(); i += shard_count) {
    const fs::path& path = all[i];
    std::printf("%s\n", path.filename().c_str());
    const ChildOutcome outcome = run_editor_child(path);
    switch (outcome.kind) {
      case ChildOutcome::Kind::no_editor:
        ++without;
        break;
      case ChildOutcome::Kind::passed:
        ++with_editor;
        break;
      case ChildOutcome::Kind::plugin_crash:
        ++with_editor;
        plugin_crashes.push_back(quorvel::base::path_to_utf8_lossy(path.filename()) + ": " +
                                 outcome.text);
        std::printf("the plug-in crashed: %s\n", plugin_crashes.back().c_str());
        break;
      case ChildOutcome::Kind::failed:
        ++with_editor;
        ADD_FAILURE() << quorvel::base::path_to_utf8_lossy(path) << ": " << outcome.text;
        break;
    }
  }
  std::printf("shard %d: %zu editors opened twice, %zu plug-ins without an editor, %zu crashed\n",
              GetParam(), with_editor, without, plugin_crashes.size());
  for (std::size_t i = 0; i < plugin_crashes.size(); ++i)
    RecordProperty(fmt::format("plugin_crash_{}", i), plugin_crashes[i]);
}

// The sweep's verdict on a child that crashes: only a crash on a thread of the plug-in's own and
// outside our code is the plug-in's; the test's own thread, or our code on any thread, fails.
TEST(EditorChildCrashes, OnlyACrashOnAForeignThreadOutsideOurCodeIsThePluginsOwn) {
  using Kind = ChildOutcome::Kind;
  // An address in the first page, which is never mapped (not null: the sanitizers would stop a
  // null access before it faults).
  static char* volatile nowhere = reinterpret_cast<char*>(16);
  // A fault in the C library (as in a plug-in's library) and one in this executable's code.
  static void (*const in_library)() = [] { std::fputs(nowhere, stdout); };
  static void (*const in_our_code)() = [] { *reinterpret_cast<volatile int*>(nowhere) = 1; };
  struct Row {
    const char* what;
    void (*fault)();
    bool own_thread;
    Kind expected;
  };
  const Row rows[] = {
      {"in a library, on a thread the plug-in started", in_library, false, Kind::plugin_crash},
      {"in our code, on a thread the plug-in started", in_our_code, false, Kind::failed},
      {"in a library, on the test's own thread", in_library, true, Kind::failed},
      {"in our code, on the test's own thread", in_our_code, true, Kind::failed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const ChildOutcome outcome = run_child([&](int fd) {
      const rlimit no_core{0, 0};  // a crash made on purpose leaves no core file
      ::setrlimit(RLIMIT_CORE, &no_core);
      tell(fd, "step fault");
      if (row.own_thread) row.fault();
      std::thread(row.fault).join();
      tell(fd, "pass");
    });
    EXPECT_EQ(outcome.kind, row.expected) << outcome.text;
    EXPECT_NE(outcome.text.find("SIGSEGV"), std::string::npos) << outcome.text;
    EXPECT_NE(outcome.text.find("at fault"), std::string::npos) << outcome.text;
  }
}

// The sweep's verdict on a child that the C library ends on the test's own thread (SIGABRT, as
// when it finds its heap damaged): the plug-in's only inside a call into the plug-in's library.
// Our VST2 effect frees a block twice as its editor closes, in the sweep's own child; a block
// freed twice by our code after the editor closed, or inside a call into another library
// (libX11's XFree, which our code calls too), fails.
TEST(EditorChildCrashes, TheCLibrarysEndOnOurThreadIsThePluginsOnlyInsideACallIntoIt) {
  using Kind = ChildOutcome::Kind;
  const fs::path effect = fs::path(QV2_EFFECT_DIR) / "Qv2Params.so";
  static void (*const in_our_code)() = [] {
    void* volatile block = std::malloc(24);
    std::free(block);
    std::free(block);
  };
  static void (*const in_another_library)() = [] {
    void* volatile block = std::malloc(24);
    std::free(block);
    XFree(block);
  };
  struct Row {
    const char* what;
    void (*fault)();  // after the editor closed; none: the effect's close frees twice
    Kind expected;
    const char* told;
  };
  const Row rows[] = {
      {"in the effect's editor close", nullptr, Kind::plugin_crash,
       "SIGABRT inside a call into it, in Qv2Params.so+0x"},
      {"in our code after the close", in_our_code, Kind::failed, ": crash SIGABRT ours libc.so"},
      {"in another library after the close", in_another_library, Kind::failed,
       ": crash SIGABRT ours libc.so"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const ChildOutcome outcome = run_child([&](int fd) {
      const rlimit no_core{0, 0};  // a crash made on purpose leaves no core file
      ::setrlimit(RLIMIT_CORE, &no_core);
      if (!row.fault) {
        set_env("QV2_EDITOR_HEAP_FAULT", "1");
        return editor_child(effect, fd);
      }
      auto inst = child_instance(effect);
      if (!inst) return tell(fd, "fail " + inst.error());
      tell(fd, "step fault");
      // Opened, and closed again at once.
      if (!EditorWindow::open(*inst, rack_name)) return tell(fd, "fail no editor");
      row.fault();
      tell(fd, "pass");
    });
    EXPECT_EQ(outcome.kind, row.expected) << outcome.text;
    EXPECT_NE(outcome.text.find(row.told), std::string::npos) << outcome.text;
    EXPECT_NE(outcome.text.find(row.fault ? "at fault" : "at closed 0 ms after opening"),
              std::string::npos)
        << outcome.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, DebianVst2Editors, ::testing::Range(0, shard_count));

// With a display the pump waits on descriptors. A wait that nothing wakes is one poll to its limit,
// not a poll followed by polls that return at once for the last fraction of a millisecond.
TEST(WindowWaitX11, AWaitThatNothingWakesPollsOnceToItsLimit) {
  std::uint64_t polls = 0;
  bool woken = false;
  // On a thread of its own: nothing another test left behind is waiting for it.
  std::thread waiter([&] {
    const std::uint64_t before = window::sim::descriptor_polls();
    for (int i = 0; i < 10; ++i) woken |= window::wait_for_input(std::chrono::milliseconds(15));
    polls = window::sim::descriptor_polls() - before;
  });
  waiter.join();
  EXPECT_FALSE(woken);
  EXPECT_LE(polls, 20u) << "the waits polled again and again before their limit";
}

namespace {

// A plug-in's own connection to the X server whose queue holds an event already read off the
// socket: a client message to a window of its own, sent by another client and taken in by a round
// trip of its own. Its descriptor is not readable.
struct QueuedConnection {
  ::Display* d = XOpenDisplay(nullptr);
  Window w = 0;
  explicit QueuedConnection(ScreenLook& screen) {
    if (!d) return;
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    XSync(d, False);
    screen.send_client_message(w);
    XSync(d, False);
  }
  ~QueuedConnection() {
    if (d) XCloseDisplay(d);
  }
  int queued() { return XEventsQueued(d, QueuedAlready); }
  void drain() {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
    }
  }
};

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A descriptor that is not a connection to the X server, read with a blocking read by its handler.
struct OtherDescriptor {
  const char* what;
  bool socket;  // a socket pair (as a toolkit's message queue) rather than a pipe
};

}  // namespace

// Sources watched by the thread that opens editors: the handler of a connection to the X server
// runs at every dispatch, so events its client has read into its own queue are handled although
// the descriptor says nothing of them; any other descriptor's handler, which may block on an empty
// read, runs only when the descriptor is readable (the test releases a handler that blocks).
TEST(WindowSourcesX11, AnXConnectionIsServedAtEveryDispatchOthersOnlyWhenReadable) {
  const OtherDescriptor rows[] = {{"a pipe", false}, {"a socket pair", true}};
  ScreenLook screen;
  ASSERT_TRUE(screen.open());
  for (const OtherDescriptor& row : rows) {
    SCOPED_TRACE(row.what);
    int ends[2] = {-1, -1};
    ASSERT_EQ(row.socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : ::pipe(ends), 0);
    std::mutex mutex;
    std::condition_variable changed;
    bool written = false, stray = false, done = false;
    int x_calls = 0, other_calls = 0, queued_seen = 0;
    std::string setup;
    // On a thread of its own, which owns the sources.
    std::thread owner([&] {
      const auto finish = [&] {
        std::lock_guard lock(mutex);
        done = true;
        changed.notify_all();
      };
      // The thread's own connection, as an editor's opening makes it before the plug-in is called.
      if (auto usable = window::check_editor_display(); !usable) setup = usable.error();
      QueuedConnection plugin(screen);
      if (setup.empty() && (plugin.queued() != 1 || readable(ConnectionNumber(plugin.d))))
        setup = "the plug-in's connection does not hold one queued event with nothing to read";
      if (!setup.empty()) return finish();
      const window::SourceId x = window::watch_fd(ConnectionNumber(plugin.d), [&] {
        ++x_calls;
        queued_seen += plugin.queued();
        plugin.drain();
      });
      const int read_end = ends[0];
      const window::SourceId other = window::watch_fd(read_end, [&] {
        {
          std::lock_guard lock(mutex);
          ++other_calls;
          stray |= !written;
          changed.notify_all();
        }
        char c = 0;
        [[maybe_unused]] ssize_t n = ::read(read_end, &c, 1);
      });
      window::dispatch_pending();
      {
        std::lock_guard lock(mutex);
        written = true;
      }
      const char c = 1;
      [[maybe_unused]] ssize_t n = ::write(ends[1], &c, 1);
      window::dispatch_pending();
      window::remove_source(x);
      window::remove_source(other);
      finish();
    });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return done || stray; });
    }
    // A handler called with nothing to read blocks in its read: released with a byte.
    if (stray) {
      const char c = 0;
      [[maybe_unused]] ssize_t n = ::write(ends[1], &c, 1);
    }
    owner.join();
    ::close(ends[0]);
    ::close(ends[1]);
    ASSERT_EQ(setup, "");
    EXPECT_FALSE(stray) << "the handler of " << row.what << " ran with nothing to read";
    EXPECT_EQ(other_calls, 1) << "once it was readable";
    EXPECT_EQ(x_calls, 2) << "the X connection's handler at each dispatch";
    EXPECT_EQ(queued_seen, 1) << "the queued event was handled";
  }
}

// An instance of our VST2 effect with an editor.
std::optional<PluginInstance> qv2_params() {
  auto m = PluginModule::load(fs::path(QV2_EFFECT_DIR) / "Qv2Params.so");
  EXPECT_TRUE(m) << m.error().display();
  if (!m) return std::nullopt;
  auto inst = PluginInstance::create(*m, (*m)->classes().at(0).cid, "test");
  EXPECT_TRUE(inst) << inst.error().display();
  if (!inst) return std::nullopt;
  return std::move(*inst);
}

// Our VST2 effect: it draws nothing, asks for 320 by 240 at its idle, and is handed the X window.
TEST(EditorWindowsX11, OurVst2EffectIsHandedTheXWindowAndResizesItThroughItsFrame) {
  CallLog log;
  auto inst = qv2_params();
  ASSERT_TRUE(inst);
  ScreenLook screen;
  ASSERT_TRUE(screen.open());
  auto editor = EditorWindow::open(*inst, rack_name);
  ASSERT_TRUE(editor) << editor.error().display();
  EXPECT_EQ(log.matching("dispatch 14"), std::vector<std::string>{"dispatch 14 0 0 window"});
  const Window w = xid(editor->window());
  ASSERT_TRUE(pump_until([&] {
    const auto g = screen.geometry(w);
    return g.viewable && g.width == 320 && g.height == 240;
  })) << "the effect's size request did not reach the window";
  EXPECT_EQ(window::client_rect(editor->window()), (window::Rect{0, 0, 320, 240}));
  editor = std::unexpected(RackError::unsupported("closed"));
  EXPECT_EQ(log.matching("dispatch 15").size(), 1u);
  EXPECT_FALSE(screen.exists(w));
}

// An editor closed before its effect's idle has run three times is closed once it has (the program
// closes editors itself: a filter removed, a stop; some effects' own drawing threads, started at
// the opening, end the process when the window goes at once); one closed later is closed at once.
TEST(EditorWindowsX11, OurVst2EffectClosedAtOnceHasItsFirstIdlesFirst) {
  CallLog log;
  auto inst = qv2_params();
  ASSERT_TRUE(inst);
  const auto closing_calls = [&] {
    std::vector<std::string> calls;
    for (const std::string& l : log.matching("dispatch 1"))
      if (l.starts_with("dispatch 19") || l.starts_with("dispatch 15")) calls.push_back(l);
    return calls;
  };
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "closed at once" : "closed after its idles");
    log.clear();
    auto editor = EditorWindow::open(*inst, rack_name);
    ASSERT_TRUE(editor) << editor.error().display();
    const auto idled = [&] {
      return log.matching("dispatch 19").size() >= std::size_t{vst2_idles_before_close};
    };
    if (!at_once) {
      ASSERT_TRUE(pump_until(idled));
    }
    log.clear();
    editor = std::unexpected(RackError::unsupported("closed"));
    // Closed at once: idles first (three, unless the wait for them reached its limit; the first
    // is due well within it), then the close. Closed later: the close alone.
    std::vector<std::string> calls = closing_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "dispatch 15 0 0");
    calls.pop_back();
    EXPECT_EQ(calls, std::vector<std::string>(calls.size(), "dispatch 19"));
    if (at_once) {
      EXPECT_GE(calls.size(), 1u);
      EXPECT_LE(calls.size(), std::size_t{vst2_idles_before_close});
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }
}

// Our VST2 effect setting its editor up on an X connection of its own when it is first asked its
// size: its host's editor window exists by then (made on the host's connection, which the server
// had taken before the plug-in's own connects), and its connection is taken.
TEST(EditorWindowsX11, OurVst2EffectAskedItsSizeFindsItsEditorWindowMade) {
  CallLog log;
  set_env("QV2_OWN_DISPLAY", "1");
  auto inst = qv2_params();
  ASSERT_TRUE(inst);
  log.clear();
  auto editor = EditorWindow::open(*inst, rack_name);
  set_env("QV2_OWN_DISPLAY", "");
  ASSERT_TRUE(editor) << editor.error().display();
  const std::vector<std::string> set_up = log.matching("own display");
  ASSERT_FALSE(set_up.empty());
  EXPECT_TRUE(set_up.front().ends_with(" host windows 1")) << set_up.front();
  const std::vector<std::string> calls = log.matching("dispatch 1");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "dispatch 13 0 0");  // the size question is the first call
}

// Our VST2 effect with every editor call failing: the editor opens at the adapter's default size,
// the effect's request for a size no window can have is refused by the frame (the effect is told
// 1 all the same, as for any request passed on), and it closes and reopens.
TEST(EditorWindowsX11, OurVst2EffectWhoseEditorFailsEveryCall) {
  CallLog log;
  set_env("QV2_EDITOR_FAIL", "1");
  auto inst = qv2_params();
  ASSERT_TRUE(inst);
  ScreenLook screen;
  ASSERT_TRUE(screen.open());
  const Expect expect{false, false, false};
  std::string reason = editor_round(screen, *inst, expect, &log);
  EXPECT_TRUE(reason.empty()) << reason;
  EXPECT_EQ(log.matching("sizeWindow"), std::vector<std::string>{"sizeWindow -> 1"});
  EXPECT_EQ(log.matching("dispatch 15").size(), 1u) << "closed";
  reason = open_twice(screen, *inst, expect, &log);
  EXPECT_TRUE(reason.empty()) << reason;
  set_env("QV2_EDITOR_FAIL", "");
}

// Our VST3 view's editor as an XEmbed client: the drawing is the editor's own colour; the view is
// told when the editor window gains and loses the focus; it is unmapped and mapped again as the
// flags of its _XEMBED_INFO change.
void embedded_editor_checks(ScreenLook& screen, const PluginInstance& inst, CallLog& log) {
  log.clear();
  auto editor = EditorWindow::open(inst, rack_name);
  ASSERT_TRUE(editor);
  const Window w = xid(editor->window());
  ASSERT_TRUE(pump_until([&] {
    auto p = screen.pixels(w);
    return !p.empty() && p[p.size() / 2] == qvt_x11::colour;
  }));
  std::vector<std::string> told{"view.xembed embedded parent version 0"};
  for (const bool focused : {true, false}) {
    screen.focus(focused ? w : None);
    for (const char* m :
         focused ? std::array{"activate", "focus_in"} : std::array{"focus_out", "deactivate"})
      told.push_back(fmt::format("view.xembed {}", m));
    EXPECT_TRUE(pump_until([&] { return log.matching("view.xembed") == told; }))
        << fmt::format("{}", fmt::join(log.matching("view.xembed"), ", "));
  }
  const auto g = screen.geometry(w);
  const Window view = screen.deepest_at(g.x + 5, g.y + 5);
  ASSERT_NE(view, w);
  for (const bool mapped : {false, true}) {
    screen.set_xembed_flags(view, mapped ? 1 : 0);
    EXPECT_TRUE(pump_until([&] { return screen.mapped(view) == mapped; }))
        << (mapped ? "not mapped again" : "not unmapped");
  }
}

// Our VST3 test plug-in's editor, as it is, resizable, and with each of its calls failing in
// turn: the program goes on, and an editor that does open passes its rounds.
TEST(EditorWindowsX11, OurVst3EditorDrawsTakesClicksAndSurvivesEachOfItsCallsFailing) {
  struct Row {
    const char* fail;      // QVT_VIEW_FAIL
    bool resizable;        // QVT_VIEW_RESIZABLE
    const char* refusal;   // the opening's error text; null: it opens
    bool recorded_resize;  // the drag reaches the view as its new size
  };
  const Row rows[] = {
      {"", false, nullptr, false},
      {"", true, nullptr, true},
      {"isPlatformTypeSupported", false, "editor does not support X11EmbedWindowID", false},
      {"attached", false, "editor attach failed (4)", false},
      {"setFrame", false, "editor attach failed (1)", false},  // no frame: no run loop
      {"getSize", false, nullptr, false},
      {"canResize", true, nullptr, false},
      {"onSize", true, nullptr, true},
      {"checkSizeConstraint", true, nullptr, true},
      {"setContentScaleFactor", false, nullptr, false},
      {"removed", false, nullptr, false},
      {"all", true, "editor does not support X11EmbedWindowID", false},
  };
  ScreenLook screen;
  ASSERT_TRUE(screen.open());
  auto module = rack_test::load("QvtGain");
  ASSERT_TRUE(module);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("QVT_VIEW_FAIL=") + row.fail + (row.resizable ? " resizable" : ""));
    CallLog log;
    set_env("QVT_VIEW_FAIL", row.fail);
    set_env("QVT_VIEW_RESIZABLE", row.resizable ? "1" : "");
    set_env("QVT_VIEW_SCALE", "1");
    set_env("QVT_VIEW_W", "300");
    set_env("QVT_VIEW_H", "200");
    auto inst = PluginInstance::create(module, rack_test::first_cid(module), "test");
    ASSERT_TRUE(inst) << inst.error().display();
    if (row.refusal) {
      auto editor = EditorWindow::open(*inst, rack_name);
      ASSERT_FALSE(editor);
      EXPECT_EQ(editor.error().message(), row.refusal);
      EXPECT_TRUE(window::sim::windows_of_class(editor_class_name).empty())
          << "a failed opening left its window";
    } else {
      const std::string reason =
          open_twice(screen, *inst, Expect{true, true, row.recorded_resize}, &log);
      EXPECT_TRUE(reason.empty()) << reason;
      if (row.fail == std::string()) embedded_editor_checks(screen, *inst, log);
    }
  }
  for (const char* name :
       {"QVT_VIEW_FAIL", "QVT_VIEW_RESIZABLE", "QVT_VIEW_SCALE", "QVT_VIEW_W", "QVT_VIEW_H"})
    set_env(name, "");
}

// Two editors of one plug-in library share its one connection, registered through the run loop
// of the frame of the first editor: whichever closes, the other goes on taking clicks.
TEST(EditorWindowsX11, TwoEditorsOfOneLibraryEachGoOnWhenTheOtherCloses) {
  ScreenLook screen;
  ASSERT_TRUE(screen.open());
  auto module = rack_test::load("QvtGain");
  ASSERT_TRUE(module);
  set_env("QVT_VIEW_W", "300");
  set_env("QVT_VIEW_H", "200");
  for (const int closing : {0, 1}) {
    SCOPED_TRACE(closing == 0 ? "the first editor closes" : "the second editor closes");
    CallLog log;
    std::vector<PluginInstance> insts;
    std::vector<EditorWindow> editors;
    for (int i = 0; i < 2; ++i) {
      auto inst = PluginInstance::create(module, rack_test::first_cid(module), "test");
      ASSERT_TRUE(inst) << inst.error().display();
      auto editor = EditorWindow::open(*inst, rack_name);
      ASSERT_TRUE(editor) << editor.error().display();
      const Window w = xid(editor->window());
      ASSERT_TRUE(pump_until([&] { return screen.drawn(w) > 0; })) << "editor " << i;
      insts.push_back(std::move(*inst));
      editors.push_back(std::move(*editor));
    }
    editors[static_cast<std::size_t>(closing)].close();
    EXPECT_EQ(log.matching("view.removed").size(), 1u);
    PluginInstance& inst = insts[static_cast<std::size_t>(1 - closing)];
    const auto g = screen.geometry(xid(editors[static_cast<std::size_t>(1 - closing)].window()));
    ASSERT_TRUE(g.viewable);
    inst.take_edits();
    const Window under = screen.deepest_at(g.x + 30, g.y + 20);
    screen.click(g.x + 30, g.y + 20);
    const std::string reason = click_edits(inst, &log, screen.inner_width(under), 30);
    EXPECT_TRUE(reason.empty()) << reason;
  }
  set_env("QVT_VIEW_W", "");
  set_env("QVT_VIEW_H", "");
}

// Another client destroys an editor's window: the editor is closed as its close box closes it
// (marked closed and hidden), its owner then detaches the plug-in's view safely although the window
// is gone, and the next opening makes a new window; our VST3 view and our VST2 effect.
TEST(EditorWindowsX11, AnEditorWhoseWindowAnotherClientDestroysIsClosedAndOpensAgain) {
  struct Row {
    const char* name;
    bool vst2;
    const char* detached;  // the call log's line of the view's detaching
  };
  const Row rows[] = {{"our VST3 view", false, "view.removed"},
                      {"our VST2 effect", true, "dispatch 15 0 0"}};
  ScreenLook screen;
  ASSERT_TRUE(screen.open());
  auto module = rack_test::load("QvtGain");
  ASSERT_TRUE(module);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CallLog log;
    std::optional<PluginInstance> inst;
    if (row.vst2) {
      inst = qv2_params();
    } else if (auto made = PluginInstance::create(module, rack_test::first_cid(module), "test")) {
      inst = std::move(*made);
    }
    ASSERT_TRUE(inst);
    // Drawn (our VST3 view) or at least shown (our VST2 effect draws nothing).
    const auto shown = [&](Window w) {
      return screen.geometry(w).viewable && (row.vst2 || screen.drawn(w) > 0);
    };
    auto editor = EditorWindow::open(*inst, rack_name);
    ASSERT_TRUE(editor) << editor.error().display();
    const Window w = xid(editor->window());
    ASSERT_TRUE(pump_until([&] { return shown(w); }));
    screen.destroy(w);
    ASSERT_TRUE(pump_until([&] { return editor->closed(); })) << "the editor was not closed";
    EXPECT_FALSE(window::is_visible(editor->window()));
    EXPECT_TRUE(log.matching(row.detached).empty()) << "detached before its owner closed it";
    editor = std::unexpected(RackError::unsupported("closed"));
    window::dispatch_pending();
    EXPECT_EQ(log.matching(row.detached).size(), 1u);
    auto again = EditorWindow::open(*inst, rack_name);
    ASSERT_TRUE(again) << again.error().display();
    const Window next = xid(again->window());
    EXPECT_NE(next, w);
    EXPECT_TRUE(pump_until([&] { return shown(next); })) << "the new window was not shown";
    EXPECT_EQ(window::display_faults(again->window()).x_errors, 0u);
  }
}

// An X error that names an editor's window, met on a plug-in's connection opened before any
// editor (a toolkit that connects early, as VSTGUI's does), is that editor's and told for it: here
// a question about the window after another client destroyed it.
TEST(EditorXErrors, AnErrorNamingAnEditorWindowIsThatEditorsOnAConnectionOfNoEditor) {
  ::Display* early = XOpenDisplay(nullptr);  // the plug-ins' way: through the rack's XOpenDisplay
  ASSERT_TRUE(early);
  ScreenLook screen;
  ASSERT_TRUE(screen.open());
  auto module = rack_test::load("QvtGain");
  ASSERT_TRUE(module);
  auto inst = PluginInstance::create(module, rack_test::first_cid(module), "test");
  ASSERT_TRUE(inst) << inst.error().display();
  auto editor = EditorWindow::open(*inst, rack_name);
  ASSERT_TRUE(editor) << editor.error().display();
  const Window w = xid(editor->window());
  ASSERT_TRUE(pump_until([&] { return screen.drawn(w) > 0; }));
  screen.destroy(w);
  XWindowAttributes a;
  EXPECT_FALSE(XGetWindowAttributes(early, w, &a));
  EXPECT_EQ(window::display_faults(editor->window()).x_errors, 1u);
  EXPECT_EQ(window::take_display_fault(editor->window()),
            "X error in the editor: BadWindow (invalid Window parameter) in X_GetWindowAttributes");
  XCloseDisplay(early);
}

namespace {

// Other clients keeping the X server busy, each on a connection of its own until the object goes:
// readers of the whole screen, painters that send screen-sized fills without waiting for the
// server between them, and a client that connects and disconnects again and again.
class ServerLoad {
 public:
  ServerLoad(int readers, int painters) {
    for (int i = 0; i < readers; ++i) threads_.emplace_back([this] { read_screen(); });
    for (int i = 0; i < painters; ++i) threads_.emplace_back([this] { paint(); });
    threads_.emplace_back([this] { reconnect(); });
  }
  ~ServerLoad() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  ServerLoad(const ServerLoad&) = delete;
  ServerLoad& operator=(const ServerLoad&) = delete;

 private:
  void read_screen() {
    ::Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    const int screen = DefaultScreen(d);
    while (!stop_) {
      XImage* img =
          XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                    static_cast<unsigned>(DisplayHeight(d, screen)), AllPlanes, ZPixmap);
      if (img) XDestroyImage(img);
    }
    XCloseDisplay(d);
  }
  void paint() {
    ::Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    const int screen = DefaultScreen(d);
    const auto width = static_cast<unsigned>(DisplayWidth(d, screen));
    const auto height = static_cast<unsigned>(DisplayHeight(d, screen));
    const Pixmap p = XCreatePixmap(d, DefaultRootWindow(d), width, height,
                                   static_cast<unsigned>(DefaultDepth(d, screen)));
    GC gc = XCreateGC(d, p, 0, nullptr);
    for (unsigned long colour = 0; !stop_; ++colour) {
      XSetForeground(d, gc, colour & 0xFFFFFF);
      XFillRectangle(d, p, gc, 0, 0, width, height);
      if (colour % 32 == 31) XSync(d, False);  // a bounded queue of fills
    }
    XFreeGC(d, gc);
    XFreePixmap(d, p);
    XCloseDisplay(d);
  }
  void reconnect() {
    while (!stop_)
      if (::Display* d = XOpenDisplay(nullptr)) XCloseDisplay(d);
  }

  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// How many openings the tests below make: the number in `variable`, else one that a run of the
// test suite affords (the longer sweep sets it).
int editor_openings(const char* variable) {
  const char* n = std::getenv(variable);
  return n && std::atoi(n) > 0 ? std::atoi(n) : 40;
}

// Opens our test plug-in's editor (its view 120 by 80, in the X mode that the environment variable
// `mode.first` set to `mode.second` asks for) as many times as `count` says, while other clients
// keep the server busy; how many openings came up black. `black` pumps until the opening has drawn
// or shows why it never will and tells which (nothing when neither happened within the limit),
// with the call log cleared before each opening. -1 when the openings could not be made.
template <class Black>
int black_openings(std::pair<const char*, const char*> mode, const char* count, Black black) {
  ScreenLook screen;
  auto module = rack_test::load("QvtGain");
  if (!screen.open() || !module) {
    ADD_FAILURE() << "no screen or no plug-in";
    return -1;
  }
  CallLog log;
  set_env(mode.first, mode.second);
  set_env("QVT_VIEW_W", "120");
  set_env("QVT_VIEW_H", "80");
  int found = -1;
  if (auto inst = PluginInstance::create(module, rack_test::first_cid(module), "test")) {
    const int openings = editor_openings(count);
    found = 0;
    const ServerLoad load(2, 2);
    for (int i = 0; i < openings && found >= 0; ++i) {
      log.clear();
      auto editor = EditorWindow::open(*inst, rack_name);
      const std::optional<bool> b = editor ? black(screen, *editor, log) : std::optional<bool>();
      if (!b)
        ADD_FAILURE() << "opening " << i + 1 << ": "
                      << (editor ? "neither drawn nor shown why" : editor.error().display());
      found = b ? found + *b : -1;
    }
    std::printf("black openings: %d of %d\n", found, openings);
  } else {
    ADD_FAILURE() << inst.error().display();
  }
  for (const char* name : {mode.first, "QVT_VIEW_W", "QVT_VIEW_H"}) set_env(name, "");
  return found;
}

}  // namespace

// An editor that makes its window inside ours at once when it is attached, on a connection of its
// own that is already open (as VSTGUI's do), while other clients keep the server busy: the server
// has made our window before the plug-in is handed its id, so the plug-in's window is never
// refused (the editor would stay black and take no click). Each opening waits until the editor
// has drawn or its plug-in's connection met an X error.
TEST(EditorWindowsX11, AnEditorThatMakesItsWindowAtOnceInAnotherConnectionIsNeverBlack) {
  std::string first_error;
  const int black = black_openings(
      {"QVT_X11_CONNECTION", "early"}, "QUORVEL_EARLY_EDITOR_OPENINGS",
      [&](ScreenLook& screen, const EditorWindow& editor, const CallLog&) {
        const Window w = xid(editor.window());
        const auto faults = [&] { return window::display_faults(editor.window()); };
        if (!pump_until([&] { return faults().x_errors > 0 || screen.drawn(w) > 0; }))
          return std::optional<bool>();
        if (faults().x_errors > 0 && first_error.empty()) first_error = faults().first_error;
        return std::optional<bool>(faults().x_errors > 0);
      });
  EXPECT_EQ(black, 0) << "the first X error: " << first_error;
}

// An editor that reads its events in its descriptor's handler only, as VSTGUI's does, and whose
// redraw timer makes a round trip (which takes what the server sent meanwhile, the host's
// XEMBED_EMBEDDED_NOTIFY among it, into Xlib's queue, where the descriptor no longer tells of it),
// while other clients keep the server busy: the host calls the handler of a connection to its X
// server at every dispatch, so the editor is told it is embedded, maps itself and draws. Each
// opening waits until the editor has drawn or an event has waited in its queue from one redraw to
// the next (the host did not call its handler for it: it would stay black and take no click).
TEST(EditorWindowsX11, AnEditorThatReadsItsEventsInItsHandlerOnlyIsNeverBlack) {
  const int black =
      black_openings({"QVT_X11_EVENTS", "handler"}, "QUORVEL_HANDLER_EDITOR_OPENINGS",
                     [](ScreenLook& screen, const EditorWindow& editor, const CallLog& log) {
                       const Window w = xid(editor.window());
                       const auto stale = [&] { return !log.matching("view.queue stale").empty(); };
                       if (!pump_until([&] { return stale() || screen.drawn(w) > 0; }))
                         return std::optional<bool>();
                       return std::optional<bool>(screen.drawn(w) == 0);
                     });
  EXPECT_EQ(black, 0);
}

namespace {

// One X fault of our test plug-in's editor.
struct XFault {
  const char* fault;  // QVT_X11_FAULT
  bool kill_server;   // the X server is killed under the open editor
  const char* told;   // what the editor's window tells of it, once
};

// The child's part of a fault: an X server of its own, our plug-in's editor on it, the fault;
// then the editor's text, and the program going on (another editor opens, or is refused with the
// layer's text once the server is gone).
void x_fault_child(const XFault& row, int fd) {
  std::optional<quorvel::base::testing::Xvfb> server(std::in_place);
  if (server->display().empty()) return tell(fd, "fail Xvfb did not start");
  setenv("DISPLAY", server->display().c_str(), 1);
  set_env("QVT_X11_FAULT", row.fault);
  ScreenLook screen;
  auto module = rack_test::load("QvtGain");
  auto inst = PluginInstance::create(module, rack_test::first_cid(module), "test");
  if (!screen.open() || !inst) return tell(fd, "fail no display or no instance");
  for (int opening = 1; opening <= 2; ++opening) {
    auto editor = EditorWindow::open(*inst, rack_name);
    if (!editor) return tell(fd, "fail open: " + editor.error().display());
    const Window w = xid(editor->window());
    if (!pump_until([&] { return screen.drawn(w) > 0; })) return tell(fd, "fail nothing drawn");
    if (row.kill_server) {
      ::kill(server->pid(), SIGKILL);
      server.reset();  // gone once this returns
    }
    std::optional<std::string> told;
    pump_until([&] { return (told = window::take_display_fault(editor->window())).has_value(); });
    if (told != row.told) return tell(fd, "fail told " + told.value_or("nothing"));
    if (window::take_display_fault(editor->window())) return tell(fd, "fail told twice");
    const window::DisplayFaults faults = window::display_faults(editor->window());
    if (faults.x_errors != (row.kill_server ? 0u : 1u) || faults.lost != row.kill_server)
      return tell(fd, fmt::format("fail {} X errors, lost {}", faults.x_errors, faults.lost));
    if (row.kill_server) {
      if (!pump_until([&] { return editor->closed(); })) return tell(fd, "fail editor not closed");
      editor = std::unexpected(RackError::unsupported("closed"));
      auto again = EditorWindow::open(*inst, rack_name);
      if (again || again.error().message() != "CreateWindow: Cannot open the X display.")
        return tell(fd, "fail without a server: " +
                            (again ? std::string("an editor opened") : again.error().display()));
      return tell(fd, "pass");
    }
  }
  tell(fd, "pass");
}

}  // namespace

// X faults of a plug-in's editor, each in a child process with an X server of its own: an X error
// on the plug-in's connection (made while it is attached, or later while it draws) is the
// editor's, counted and told once with its text; an X server killed under the open editor closes
// the editor with its text. The process goes on in each.
TEST(EditorXFaults, EachIsToldForItsEditorAndTheProcessGoesOn) {
  const XFault rows[] = {
      {"bad-drawable", false,
       "X error in the editor: BadDrawable (invalid Pixmap or Window parameter) in "
       "X_PolyFillRectangle"},
      {"bad-match", false,
       "X error in the editor: BadMatch (invalid parameter attributes) in X_CopyArea"},
      {"", true, "the editor was closed: the connection to the X server was lost"},
  };
  for (const XFault& row : rows) {
    SCOPED_TRACE(row.kill_server ? "the X server killed" : row.fault);
    const ChildOutcome outcome = run_child([&](int fd) { x_fault_child(row, fd); });
    EXPECT_EQ(outcome.kind, ChildOutcome::Kind::passed) << outcome.text;
  }
}

namespace {

// How the X server stops taking connections, under an open editor of our VST2 effect (which sets
// its editor up on a connection of its own, unchecked, when it is asked its size) or before the
// thread's first opening.
struct NoNewConnection {
  const char* what;
  bool kill_server;     // killed; else filled to its client limit
  bool pump_first;      // the loss is seen by a dispatch before the next opening
  bool opened_before;   // an editor was open on the thread: its connection is there
  const char* refusal;  // the next opening's text
};

void no_new_connection_child(const NoNewConnection& row, int fd) {
  const std::vector<std::string> limit =
      row.kill_server ? std::vector<std::string>{} : std::vector<std::string>{"-maxclients", "64"};
  std::optional<quorvel::base::testing::Xvfb> server(std::in_place, "1400x1000x24", "", limit);
  if (server->display().empty()) return tell(fd, "fail Xvfb did not start");
  setenv("DISPLAY", server->display().c_str(), 1);
  set_env("QV2_OWN_DISPLAY", "1");
  CallLog log;
  auto module = PluginModule::load(fs::path(QV2_EFFECT_DIR) / "Qv2Params.so");
  if (!module) return tell(fd, "fail load: " + module.error().display());
  auto inst = PluginInstance::create(*module, (*module)->classes().at(0).cid, "test");
  if (!inst) return tell(fd, "fail create: " + inst.error().display());
  std::expected<EditorWindow, RackError> editor = std::unexpected(RackError::unsupported("none"));
  if (row.opened_before) {
    tell(fd, "step first opening");
    editor = EditorWindow::open(*inst, rack_name);
    if (!editor) return tell(fd, "fail open: " + editor.error().display());
    if (log.matching("own display").empty()) return tell(fd, "fail no own display set up");
  }
  std::vector<::Display*> filling;
  if (row.kill_server) {
    const std::string name = server->display();
    ::kill(server->pid(), SIGKILL);
    server.reset();  // gone once this returns
    // Under an open editor, another server takes the freed display (as the next one started on
    // the machine does): it is not the lost one.
    if (row.opened_before) server.emplace("1400x1000x24", name);
    if (row.opened_before && server->display() != name)
      return tell(fd, "fail no other server at " + name);
    if (row.pump_first && !pump_until([&] { return editor->closed(); }))
      return tell(fd, "fail editor not closed");
  } else {
    while (::Display* d = XOpenDisplay(nullptr)) filling.push_back(d);
  }
  // While the loss is not yet seen the first editor stays open: closing it would dispatch.
  if (row.pump_first || !row.kill_server)
    editor = std::unexpected(RackError::unsupported("closed"));
  log.clear();
  tell(fd, "step opening again");
  auto again = EditorWindow::open(*inst, rack_name);
  editor = std::unexpected(RackError::unsupported("closed"));
  if (again) return tell(fd, "fail an editor opened");
  if (again.error().message() != row.refusal)
    return tell(fd, "fail told " + again.error().display());
  if (!log.matching("dispatch 13").empty()) return tell(fd, "fail the effect was asked its size");
  // An effect without an editor is told so, whatever the server.
  tell(fd, "step an effect without an editor");
  auto plain = PluginModule::load(fs::path(QV2_EFFECT_DIR) / "Qv2Chunk.so");
  if (!plain) return tell(fd, "fail load: " + plain.error().display());
  auto plain_inst = PluginInstance::create(*plain, (*plain)->classes().at(0).cid, "test");
  if (!plain_inst) return tell(fd, "fail create: " + plain_inst.error().display());
  auto none = EditorWindow::open(*plain_inst, rack_name);
  if (none || none.error().message() != "plugin has no editor")
    return tell(fd, "fail an effect without an editor: " +
                        (none ? std::string("an editor opened") : none.error().display()));
  for (::Display* d : filling) XCloseDisplay(d);
  tell(fd, "pass");
}

}  // namespace

// An X server that takes no new connection (killed, or at its client limit; under an open editor,
// or before the thread's first opening, whose own connection is then refused too) refuses the
// next opening with its text before the plug-in is called at all: a plug-in that connects on its
// own at its first call and does not look at what it got would end the process. A server killed
// under an open editor stays lost, though another one takes its display. An effect without an
// editor is told that instead. Each in a child process with an X server of its own; the child
// goes on.
TEST(EditorXFaults, AServerThatTakesNoNewConnectionRefusesTheOpeningBeforeThePlugin) {
  constexpr const char* gone = "CreateWindow: Cannot open the X display.";
  constexpr const char* full = "CreateWindow: the X server takes no more connections";
  const NoNewConnection rows[] = {
      {"killed, the loss seen first", true, true, true, gone},
      {"killed, the loss not yet seen", true, false, true, gone},
      {"at its client limit", false, false, true, full},
      {"killed before the first opening", true, false, false, gone},
      {"at its client limit at the first opening", false, false, false, full},
  };
  for (const NoNewConnection& row : rows) {
    SCOPED_TRACE(row.what);
    const ChildOutcome outcome = run_child([&](int fd) { no_new_connection_child(row, fd); });
    EXPECT_EQ(outcome.kind, ChildOutcome::Kind::passed) << outcome.text;
  }
}

namespace {

// The child's part for a Debian editor whose X server is killed under it, while another server
// takes the freed display (as the next one started on a busy machine does): the next opening is
// refused with the text every opening gets without a server, and no editor of the effect is left
// open. With a dispatch between the loss and the next opening (the editor is closed and goes
// first), or none (the editor stays open until after it).
void lost_server_debian_child(const fs::path& path, bool pump_first, int fd) {
  std::optional<quorvel::base::testing::Xvfb> server(std::in_place);
  if (server->display().empty()) return tell(fd, "fail Xvfb did not start");
  const std::string name = server->display();
  setenv("DISPLAY", name.c_str(), 1);
  ScreenLook screen;
  auto module = PluginModule::load(path);
  if (!screen.open() || !module) return tell(fd, "fail no display or no module");
  auto inst = PluginInstance::create(*module, (*module)->classes().at(0).cid, "VESKO DUO");
  if (!inst) return tell(fd, "fail create: " + inst.error().display());
  tell(fd, "step opening");
  auto editor = EditorWindow::open(*inst, rack_name);
  if (!editor) return tell(fd, "fail open: " + editor.error().display());
  if (!pump_until([&] { return screen.drawn(xid(editor->window())) > 0; }))
    return tell(fd, "fail nothing drawn");
  tell(fd, "step the server killed");
  ::kill(server->pid(), SIGKILL);
  server.reset();  // gone once this returns
  server.emplace("1400x1000x24", name);
  if (server->display() != name) return tell(fd, "fail no other server at " + name);
  // Seen first: the editor is closed by a dispatch, and goes. Not yet seen: nothing is
  // dispatched, and the editor stays open until after the next opening.
  if (pump_first) {
    if (!pump_until([&] { return editor->closed(); })) return tell(fd, "fail editor not closed");
    editor = std::unexpected(RackError::unsupported("closed"));
    if (vst2_open_editor_count() != 0) return tell(fd, "fail its editor is still open");
  }
  tell(fd, "step opening again");
  auto again = EditorWindow::open(*inst, rack_name);
  editor = std::unexpected(RackError::unsupported("closed"));
  if (again)
    return tell(
        fd, fmt::format("fail an editor opened, {} of the effect open", vst2_open_editor_count()));
  if (again.error().message() != "CreateWindow: Cannot open the X display.")
    return tell(fd, "fail told " + again.error().display());
  if (vst2_open_editor_count() != 0) return tell(fd, "fail an editor of the effect is open");
  tell(fd, "pass");
}

}  // namespace

// DPF's glBars (an OpenGL editor) whose X server is killed under its open editor, each way in a
// child process with a server of its own.
TEST(DebianEditorXFaults, AnEditorWhoseServerIsKilledIsClosedAndTheNextOpeningRefused) {
  const fs::path path("/usr/lib/vst/glBars-vst.so");
  if (!fs::exists(path)) GTEST_SKIP() << path << " is not installed";
  for (const bool pump_first : {true, false}) {
    SCOPED_TRACE(pump_first ? "the loss seen first" : "the loss not yet seen");
    const ChildOutcome outcome =
        run_child([&](int fd) { lost_server_debian_child(path, pump_first, fd); });
    EXPECT_EQ(outcome.kind, ChildOutcome::Kind::passed) << outcome.text;
  }
}

namespace {

// The child's part for one of LSP's Room Builder editors: opened, looked at and closed three
// times; the X errors of each opening are its editor's, told once with their text (printed).
void room_builder_child(const fs::path& path, int fd) {
  ScreenLook screen;
  auto module = PluginModule::load(path);
  if (!screen.open() || !module) return tell(fd, "fail no display or no module");
  auto inst = PluginInstance::create(*module, (*module)->classes().at(0).cid, "VESKO DUO");
  if (!inst) return tell(fd, "fail create: " + inst.error().display());
  for (int opening = 1; opening <= 3; ++opening) {
    tell(fd, fmt::format("step opening {}", opening));
    auto editor = EditorWindow::open(*inst, rack_name);
    if (!editor) return tell(fd, "fail open: " + editor.error().display());
    const Window w = xid(editor->window());
    if (!pump_until([&] { return screen.drawn(w) > 0; })) return tell(fd, "fail nothing drawn");
    // Its first refused image may come some idles after the first drawing (on a busy machine,
    // later than ten): wait for it, then for a few more drawings.
    pump_until([&] { return window::display_faults(editor->window()).x_errors > 0; });
    pump_idles(10);
    const window::DisplayFaults faults = window::display_faults(editor->window());
    const std::optional<std::string> told = window::take_display_fault(editor->window());
    std::printf("%s opening %d: X errors %llu: %s\n", path.stem().c_str(), opening,
                static_cast<unsigned long long>(faults.x_errors),
                told.value_or("nothing told").c_str());
    std::fflush(stdout);
    // Its shared-memory images are refused, at every drawing.
    if (faults.x_errors == 0 || !told || !told->starts_with("X error in the editor: ") ||
        told->find("X_ShmPutImage") == std::string::npos)
      return tell(fd, "fail its X errors were not its editor's");
    if (window::take_display_fault(editor->window())) return tell(fd, "fail told twice");
  }
  tell(fd, "pass");
}

}  // namespace

// LSP's Room Builder editors (mono and stereo) draw with shared-memory images the X server
// refuses (BadMatch): with Xlib's own handler the first error would end the process. Each opens
// three times, each opening's errors are its editor's, and the process goes on.
TEST(DebianEditorXErrors, RoomBuilderOpensThreeTimesAndItsErrorsAreItsEditors) {
  for (const char* name : {"room-builder-mono", "room-builder-stereo"}) {
    const fs::path path = fs::path("/usr/lib/vst/lsp-plugins") / (std::string(name) + ".so");
    if (!fs::exists(path)) GTEST_SKIP() << path << " is not installed";
    SCOPED_TRACE(name);
    const ChildOutcome outcome = run_child([&](int fd) { room_builder_child(path, fd); });
    EXPECT_EQ(outcome.kind, ChildOutcome::Kind::passed) << outcome.text;
  }
}
