// Plug-in editors in real X11 windows, on an X server of the process's own (Xvfb): the Debian
// VST2 plug-ins' editors (each editor build once), our VST2 test effect and our VST3 test plug-in (whose editor
// draws one colour and records clicks, also with each of its calls failing). Each editor is opened,
// looked at (a mapped window of the view's size, with pixels the plug-in drew), clicked, resized,
// closed, and opened again. Without a display the same editors are refused with a text.
//
// The pixels are read from the screen (the root window) where the editor window is, so that a
// read never names a window the server could refuse.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "debian_vst2.hpp"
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

// X errors the plug-ins' own connections met. Xlib's own handler ends the process at the first
// one; in the program the page host's toolkit has installed its handler by the time an editor
// opens, which warns about errors on connections it does not own and goes on. The test does the
// same, so that a plug-in's refused request is its own failure and not the end of the sweep.
std::atomic<int> plugin_x_errors{0};
int note_x_error(::Display*, XErrorEvent* e) {
  ++plugin_x_errors;
  std::printf("X error %d (request %d) on a plug-in's connection\n", e->error_code,
              e->request_code);
  return 0;
}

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
    XSetErrorHandler(&note_x_error);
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
  // Whether the window tells the window manager that it has exactly this size.
  bool fixed_size(Window w, int width, int height) {
    XSizeHints hints{};
    long supplied = 0;
    if (!exists(w) || !XGetWMNormalHints(d_, w, &hints, &supplied)) return false;
    return (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == width &&
           hints.max_width == width && hints.min_height == height && hints.max_height == height;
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

// What one editor must show, and the outcome of one opening.
struct Expect {
  bool draws = true;            // the plug-in fills its window with pixels of its own
  bool click_recorded = false;  // our test view records the click in its call log
  bool resizable = false;       // the view follows a drag of the window's border
};

// Empty when the editor passed one round (open, look, click, resize, close); otherwise the
// reason. `opened` tells whether it opened at all.
std::string editor_round(ScreenLook& screen, const PluginInstance& inst, const Expect& expect,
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
    if (!pump_until([&] { return !log->matching("view.click").empty(); }))
      return "the click never reached the editor";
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

  editor = std::unexpected(RackError::unsupported("closed"));
  window::dispatch_pending();
  if (screen.exists(w)) return "the window is still there after closing";
  return {};
}

std::string open_twice(ScreenLook& screen, const PluginInstance& inst, const Expect& expect,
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
      std::string family = p.stem().string();
      for (bool cut = true; cut;) {
        cut = false;
        for (const std::string_view tail : {"-mono", "-stereo", "-lr", "-ms", "-x2", "-x4", "-x8",
                                            "-x16", "-x32"}) {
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

// Those editors (effects without one are refused "plugin has no editor" and counted apart), in
// shards: each shard is a process with an X server of its own. Every Debian VST2 plug-in, without
// a display, is refused an editor by the plug-ins' own sweep.
constexpr int shard_count = 6;
class DebianVst2Editors : public ::testing::TestWithParam<int> {};

TEST_P(DebianVst2Editors, EachOpensDrawsTakesAClickResizesClosesAndReopens) {
  const std::vector<fs::path> all = debian_vst2_editor_builds();
  if (all.empty())
    GTEST_SKIP() << "no VST2 plug-ins installed under /usr/lib/vst or /usr/lib/lxvst";
  ScreenLook screen;
  ASSERT_TRUE(screen.open());
  std::size_t with_editor = 0, without = 0;
  for (std::size_t i = static_cast<std::size_t>(GetParam()); i < all.size(); i += shard_count) {
    const fs::path& path = all[i];
    SCOPED_TRACE(path.string());
    auto module = PluginModule::load(path);
    ASSERT_TRUE(module) << module.error().display();
    auto inst = PluginInstance::create(*module, (*module)->classes().at(0).cid, "VESKO DUO");
    ASSERT_TRUE(inst) << inst.error().display();
    {
      auto probe = EditorWindow::open(*inst, rack_name);
      if (!probe && probe.error().message() == "plugin has no editor") {
        ++without;
        continue;
      }
    }
    ++with_editor;
    std::printf("%s\n", path.filename().c_str());  // the plug-in a crash happened in
    std::fflush(stdout);
    const std::string reason = open_twice(screen, *inst, Expect{});
    EXPECT_TRUE(reason.empty()) << path.string() << ": " << reason;
  }
  std::printf("shard %d: %zu editors opened twice, %zu plug-ins without an editor\n", GetParam(),
              with_editor, without);
}

INSTANTIATE_TEST_SUITE_P(Shards, DebianVst2Editors, ::testing::Range(0, shard_count));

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
      // The drawing is the editor's own colour.
      if (row.fail == std::string()) {
        auto editor = EditorWindow::open(*inst, rack_name);
        ASSERT_TRUE(editor);
        const Window w = xid(editor->window());
        ASSERT_TRUE(pump_until([&] {
          auto p = screen.pixels(w);
          return !p.empty() && p[p.size() / 2] == qvt_x11::colour;
        }));
      }
    }
  }
  for (const char* name :
       {"QVT_VIEW_FAIL", "QVT_VIEW_RESIZABLE", "QVT_VIEW_SCALE", "QVT_VIEW_W", "QVT_VIEW_H"})
    set_env(name, "");
}
