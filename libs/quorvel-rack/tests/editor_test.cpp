// Editor windows with our test plug-in's recording view: the opening order, styles, sizes at each
// DPI, titles, the window procedure's size rules, the frame's resize, closing and the failures of
// an opening; and a VST2 plug-in's editor taking the same way. On Linux the windows are the
// in-memory layer's; on Windows (under wine) they are real Win32 windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorvel/rack/editor.hpp"
#include "quorvel/rack/instance.hpp"
#include "quorvel/rack/testing/window_sim.hpp"
#include "quorvel/rack/text.hpp"
#include "qvt_view_probe.hpp"
#include "rack_test_support.hpp"

using namespace quorvel::rack;
using namespace quorvel::rack::vst3;
using rack_test::CallLog;
using rack_test::set_env;

// The view's test handle (its probe interface). Not in the unnamed namespace: the compiler would
// know every class of that type in this file and call the missing body.
namespace editor_test {
class ViewProbe : public FUnknown {
 public:
  virtual tresult requestResize(std::int32_t width, std::int32_t height) = 0;
};
}  // namespace editor_test
using editor_test::ViewProbe;

namespace {

constexpr const char* rack_name = "Rack";

// A view that refuses this layer's windows: on Windows by the handle's name; on Linux, where the
// in-memory layer's windows exist only without an X display, by what is missing.
#ifdef _WIN32
constexpr const char* hwnd_refusal = "editor does not support HWND";
#else
constexpr const char* hwnd_refusal = "no X display for plug-in editors";
#endif

const char* const view_settings[] = {
    "QVT_VIEW_NONE",       "QVT_VIEW_NO_HWND",   "QVT_VIEW_ATTACH", "QVT_VIEW_RESIZABLE",
    "QVT_VIEW_W",          "QVT_VIEW_H",         "QVT_VIEW_STEP",   "QVT_VIEW_SCALE",
    "QVT_VIEW_ATTACHED_W", "QVT_VIEW_ATTACHED_H"};

// Window messages the system sends while it changes a window: the tests make the same calls.
void drag_to_client_size(window::Handle w, std::int32_t width, std::int32_t height) {
  window::Rect outer{0, 0, width, height};
  window::adjust_window_rect_for_dpi(outer, window::window_style(w), editor_dpi(w));
  ASSERT_TRUE(
      window::set_window_pos(w, nullptr, 0, 0, outer.width(), outer.height(), size_only_flags));
}

void change_dpi(window::Handle w, std::uint32_t dpi) {
#ifndef _WIN32
  window::sim::change_dpi(w, dpi);
  window::dispatch_pending();
#else
  window::Rect r = window::window_rect(w);
  r.right = r.left + r.width() * static_cast<std::int32_t>(dpi) / 96;
  r.bottom = r.top + r.height() * static_cast<std::int32_t>(dpi) / 96;
  window::send_message(w, window::wm_dpichanged, dpi | (dpi << 16),
                       reinterpret_cast<std::intptr_t>(&r));
#endif
}

#ifndef _WIN32
window::Rect outer_at(std::int32_t width, std::int32_t height, std::uint32_t style,
                      std::uint32_t dpi) {
  window::Rect r{0, 0, width, height};
  window::adjust_window_rect_for_dpi(r, style, dpi);
  return r;
}
#endif

class Editor : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : view_settings) set_env(name, "");
    module_ = rack_test::load("QvtGain");
    ASSERT_TRUE(module_);
  }
  void TearDown() override {
    for (const char* name : view_settings) set_env(name, "");
#ifndef _WIN32
    window::sim::set_default_dpi(96);
#endif
  }
  PluginInstance instance() {
    auto made = PluginInstance::create(module_, rack_test::first_cid(module_), "test");
    EXPECT_TRUE(made) << made.error().display();
    return std::move(*made);
  }
  EditorWindow open(const PluginInstance& inst) {
    auto editor = EditorWindow::open(inst, rack_name);
    EXPECT_TRUE(editor) << editor.error().display();
    return std::move(*editor);
  }
  std::vector<std::string> view_calls(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : log_.matching(prefix)) out.push_back(line);
    return out;
  }
  CallLog log_;
  std::shared_ptr<PluginModule> module_;
};

TEST_F(Editor, OpeningTalksToTheViewInItsOrderAndShowsTheWindowInFront) {
  set_env("QVT_VIEW_SCALE", "1");
  PluginInstance inst = instance();
  log_.clear();
  EditorWindow editor = open(inst);
  EXPECT_EQ(log_.matching("view."),
            (std::vector<std::string>{"view.create", "view.isPlatformTypeSupported HWND -> 0",
                                      "view.canResize", "view.getSize", "view.setFrame set",
                                      "view.setContentScaleFactor 1",
                                      "view.attached window HWND -> 0", "view.getSize"}));
  EXPECT_TRUE(window::is_visible(editor.window()));
  EXPECT_EQ(window::window_title(editor.window()), u"Qvt Gain: Rack");
  EXPECT_EQ(editor.class_name(), "Qvt Gain");
  EXPECT_FALSE(editor.closed());
#ifndef _WIN32
  EXPECT_EQ(window::sim::z_order_calls(editor.window()),
            (std::vector<std::string>{"topmost", "notopmost", "foreground"}));
#endif
}

TEST_F(Editor, TheTwoStylesAndNoSizeMessageReachesAFixedView) {
  struct Row {
    bool resizable;
    std::uint32_t style;
  };
  for (const Row row : {Row{false, fixed_editor_style}, Row{true, resizable_editor_style}}) {
    SCOPED_TRACE(row.resizable);
    set_env("QVT_VIEW_RESIZABLE", row.resizable ? "1" : "");
    PluginInstance inst = instance();
    EditorWindow editor = open(inst);
    EXPECT_EQ(editor.state()->style, row.style);
    EXPECT_EQ(editor.state()->resizable, row.resizable);
    EXPECT_EQ(window::window_style(editor.window()) & 0x02CF0000u, row.style);
    log_.clear();
    drag_to_client_size(editor.window(), 700, 500);
    change_dpi(editor.window(), 144);
    drag_to_client_size(editor.window(), 720, 520);
    const auto sizes = view_calls("view.onSize");
    if (row.resizable) {
      EXPECT_FALSE(sizes.empty());
      EXPECT_EQ(sizes.front(), "view.onSize 700x500");
      EXPECT_EQ(sizes.back(), "view.onSize 720x520");
    } else {
      EXPECT_TRUE(sizes.empty()) << sizes.front();
      EXPECT_TRUE(view_calls("view.checkSizeConstraint").empty());
    }
  }
}

#ifndef _WIN32
TEST_F(Editor, AnUntouchedSizeGives640By400AtTheWindowsDpiAndLowDpisReadAs96) {
  struct Row {
    std::uint32_t dpi;   // what the window reports
    std::uint32_t used;  // what the editor works at
    const char* scale;
  };
  set_env("QVT_VIEW_SCALE", "1");
  for (const Row row :
       {Row{96, 96, "1"}, Row{144, 144, "1.5"}, Row{0, 96, "1"}, Row{72, 96, "1"}}) {
    SCOPED_TRACE(row.dpi);
    window::sim::set_default_dpi(row.dpi);
    PluginInstance inst = instance();
    log_.clear();
    EditorWindow editor = open(inst);
    EXPECT_EQ(window::client_rect(editor.window()), (window::Rect{0, 0, 640, 400}));
    const window::Rect outer = window::window_rect(editor.window());
    const window::Rect want = outer_at(640, 400, fixed_editor_style, row.used);
    EXPECT_EQ(outer.width(), want.width());
    EXPECT_EQ(outer.height(), want.height());
    EXPECT_EQ(view_calls("view.setContentScaleFactor"),
              std::vector<std::string>{std::string("view.setContentScaleFactor ") + row.scale});
  }
  // The 144-DPI frame is larger than the 96-DPI one.
  EXPECT_GT(outer_at(640, 400, fixed_editor_style, 144).height(),
            outer_at(640, 400, fixed_editor_style, 96).height());
}

TEST_F(Editor, ADpiChangeScalesTheContentAndMovesToTheSuggestedRectangle) {
  set_env("QVT_VIEW_SCALE", "1");
  set_env("QVT_VIEW_RESIZABLE", "1");
  PluginInstance inst = instance();
  EditorWindow editor = open(inst);
  const window::Rect before = window::window_rect(editor.window());
  log_.clear();
  window::sim::change_dpi(editor.window(), 192);
  window::dispatch_pending();
  EXPECT_EQ(view_calls("view.setContentScaleFactor"),
            std::vector<std::string>{"view.setContentScaleFactor 2"});
  EXPECT_EQ(window::window_rect(editor.window()).width(), before.width() * 2);
  EXPECT_EQ(view_calls("view.onSize").size(), 1u) << "the WM_SIZE after the move";
}
#endif

// The size a view gives once attached sizes the window again, unless no window can have it: a
// view without its layout (0 by 0) keeps the window at the size it had, the one the view gave
// before attaching or 640 by 400, and its editor opens at a size the user can see.
TEST_F(Editor, ASizeNoWindowCanHaveAfterAttachingKeepsTheSizeBefore) {
  struct Row {
    const char* before_w;  // what getSize gives before attaching ("": the rectangle untouched)
    const char* before_h;
    const char* attached_w;  // and once attached
    const char* attached_h;
    window::Rect client;
  };
  const Row rows[] = {
      {"", "", "0", "0", {0, 0, 640, 400}},
      {"300", "200", "0", "0", {0, 0, 300, 200}},
      {"300", "200", "0", "250", {0, 0, 300, 200}},
      {"300", "200", "500", "-4", {0, 0, 300, 200}},
      {"300", "200", "40000", "250", {0, 0, 300, 200}},
      {"300", "200", "500", "32768", {0, 0, 300, 200}},
      {"300", "200", "500", "250", {0, 0, 500, 250}},
#ifndef _WIN32
      // The longest side taken (Windows itself keeps a window within the screen's reach).
      {"300", "200", "32767", "20", {0, 0, 32767, 20}},
#endif
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.attached_w) + "x" + row.attached_h);
    set_env("QVT_VIEW_W", row.before_w);
    set_env("QVT_VIEW_H", row.before_h);
    set_env("QVT_VIEW_ATTACHED_W", row.attached_w);
    set_env("QVT_VIEW_ATTACHED_H", row.attached_h);
    PluginInstance inst = instance();
    log_.clear();
    EditorWindow editor = open(inst);
    EXPECT_EQ(view_calls("view.getSize").size(), 2u);
    EXPECT_EQ(window::client_rect(editor.window()), row.client);
    EXPECT_TRUE(window::is_visible(editor.window()));
    EXPECT_FALSE(editor.state()->in_resize);
  }
}

TEST_F(Editor, TitleTable) {
  struct Row {
    const char* class_name;
    const char* title;
  };
  const Row rows[] = {
      {"LALA", "VESKO LALA: Rack"},
      {"DeeGate", "VESKO Gate: Rack"},
      {"TDR Nova", "VESKO Nova: Rack"},
      {"Vedare EQ", "VESKO EQ: Rack"},
      {"vedare eq", "vedare eq: Rack"},
      {"Vedare EQ ", "Vedare EQ : Rack"},
      {"T-De-Esser 2", "VESKO De-Esser: Rack"},
      {"Balance SP Teufelsberg Reverb", "VESKO Reverb: Rack"},
      {"BalanceSPTeufelsbergReverb", "VESKO Reverb: Rack"},
      {"Qvt Gain", "Qvt Gain: Rack"},
  };
  for (const Row& row : rows) EXPECT_EQ(editor_title(row.class_name, rack_name), row.title);
}

TEST_F(Editor, MinimisingAResizableEditorSendsNothingToTheView) {
  set_env("QVT_VIEW_RESIZABLE", "1");
  PluginInstance inst = instance();
  EditorWindow editor = open(inst);
  log_.clear();
  window::show_window(editor.window(), window::sw_minimize);
  EXPECT_TRUE(window::is_iconic(editor.window()));
  EXPECT_TRUE(view_calls("view.onSize").empty());
  EXPECT_TRUE(view_calls("view.checkSizeConstraint").empty());
  bring_to_front(editor.window());
  EXPECT_FALSE(window::is_iconic(editor.window()));
}

TEST_F(Editor, ADragGoesThroughTheConstraintAndTheResizeEchoIsIgnored) {
  struct Row {
    std::int32_t w, h;          // dragged to
    const char* constraint;     // the view's answer
    window::Rect client_after;  // the window's client area afterwards
    const char* on_size;        // the one size the view is told
  };
  const Row rows[] = {
      {550,
       350,
       "view.checkSizeConstraint 550x350 -> 550x350",
       {0, 0, 550, 350},
       "view.onSize 550x350"},
      {633,
       417,
       "view.checkSizeConstraint 633x417 -> 600x400",
       {0, 0, 600, 400},
       "view.onSize 600x400"},
      {633, 30, "view.checkSizeConstraint 633x30 -> 600x0", {0, 0, 633, 30}, "view.onSize 600x1"},
  };
  set_env("QVT_VIEW_RESIZABLE", "1");
  set_env("QVT_VIEW_STEP", "50");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.constraint);
    PluginInstance inst = instance();
    EditorWindow editor = open(inst);
    log_.clear();
    drag_to_client_size(editor.window(), row.w, row.h);
    EXPECT_EQ(view_calls("view.checkSizeConstraint"), std::vector<std::string>{row.constraint});
    EXPECT_EQ(view_calls("view.onSize"), std::vector<std::string>{row.on_size});
    EXPECT_EQ(window::client_rect(editor.window()), row.client_after);
  }
}

TEST_F(Editor, APlugInsResizeRequestGivesExactlyOneOnSize) {
  for (const char* resizable : {"", "1"}) {
    SCOPED_TRACE(resizable);
    set_env("QVT_VIEW_RESIZABLE", resizable);
    PluginInstance inst = instance();
    EditorWindow editor = open(inst);
    ComPtr<ViewProbe> probe = editor.state()->view.query<ViewProbe>(qvt_probe::view_probe_iid);
    ASSERT_TRUE(probe);
    log_.clear();
    EXPECT_EQ(probe->requestResize(700, 450), kResultOk);
    EXPECT_EQ(view_calls("view.onSize"), std::vector<std::string>{"view.onSize 700x450"});
    EXPECT_TRUE(view_calls("view.checkSizeConstraint").empty());
    EXPECT_EQ(window::client_rect(editor.window()), (window::Rect{0, 0, 700, 450}));
    EXPECT_FALSE(editor.state()->in_resize);
    log_.clear();
    EXPECT_NE(probe->requestResize(0, 450), kResultOk) << "an empty size is refused";
    EXPECT_TRUE(view_calls("view.onSize").empty());
  }
}

TEST_F(Editor, CloseHidesAndMarksClosedAndTheOwnerDetachesTheViewBeforeTheWindowGoes) {
  PluginInstance inst = instance();
  std::optional<EditorWindow> editor = open(inst);
  const window::Handle w = editor->window();
  log_.clear();
  window::send_message(w, window::wm_close, 0, 0);
  EXPECT_TRUE(editor->closed());
  EXPECT_TRUE(window::is_window(w)) << "only hidden";
  EXPECT_FALSE(window::is_visible(w));
  EXPECT_TRUE(log_.matching("view.").empty()) << "the view stays attached";
  editor.reset();
  EXPECT_FALSE(window::is_window(w));
  EXPECT_EQ(log_.matching("view."),
            (std::vector<std::string>{"view.removed", "view.setFrame null", "view.destroy"}));
}

TEST_F(Editor, FailedOpeningsLeaveNothingBehind) {
  struct Row {
    const char* setting;
    const char* value;
    RackError::Kind kind;
    const char* message;
  };
  const Row rows[] = {
      {"QVT_VIEW_NONE", "1", RackError::Kind::Unsupported, "plugin has no editor"},
      {"QVT_VIEW_NO_HWND", "1", RackError::Kind::Unsupported, hwnd_refusal},
      {"QVT_VIEW_ATTACH", "1", RackError::Kind::Plugin, "editor attach failed (1)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    set_env(row.setting, row.value);
    PluginInstance inst = instance();
#ifndef _WIN32
    const std::size_t windows = window::sim::window_count();
#endif
    log_.clear();
    auto editor = EditorWindow::open(inst, rack_name);
    ASSERT_FALSE(editor);
    EXPECT_EQ(editor.error().kind(), row.kind);
    EXPECT_EQ(editor.error().message(), row.message);
    const auto lines = log_.matching("view.");
    if (!lines.empty()) {
      EXPECT_EQ(lines.back(), "view.destroy") << "no reference kept";
    }
#ifndef _WIN32
    EXPECT_EQ(window::sim::window_count(), windows);
#endif
    set_env(row.setting, "");
  }
}

#ifndef _WIN32
TEST_F(Editor, EditorWindowsAreCreatedDpiAwareOnAnAwareThread) {
  std::thread([&] {
    window::set_thread_dpi_awareness_per_monitor_v2();
    PluginInstance inst = instance();
    EditorWindow editor = open(inst);
    EXPECT_TRUE(window::sim::created_dpi_aware(editor.window()));
  }).join();
}
#endif

std::optional<PluginInstance> qv2_params(CallLog& log) {
  auto path = std::filesystem::path(QV2_EFFECT_DIR) /
#ifdef _WIN32
              "Qv2Params.dll";
#else
              "Qv2Params.so";
#endif
  auto m = PluginModule::load(path);
  EXPECT_TRUE(m) << m.error().display();
  if (!m) return std::nullopt;
  auto inst = PluginInstance::create(*m, (*m)->classes().at(0).cid, "test");
  EXPECT_TRUE(inst) << inst.error().display();
  if (!inst) return std::nullopt;
  log.clear();
  return std::move(*inst);
}

#ifdef _WIN32
TEST_F(Editor, AVst2PlugInsEditorIdlesInItsWindowAndClosesWithIt) {
  auto inst = qv2_params(log_);
  ASSERT_TRUE(inst);
  std::optional<EditorWindow> editor = open(*inst);
  // The effect's own size (300 by 200) is the window's client area.
  EXPECT_EQ(window::client_rect(editor->window()), (window::Rect{0, 0, 300, 200}));
  EXPECT_GE(rack_test::pump_until_idles(log_, 2), 2u);
  // The effect asks for 320 by 240 at its idle: the frame sizes the window.
  EXPECT_EQ(window::client_rect(editor->window()), (window::Rect{0, 0, 320, 240}));
  EXPECT_EQ(log_.matching("dispatch 14"), std::vector<std::string>{"dispatch 14 0 0 window"});
  editor.reset();
  EXPECT_EQ(log_.matching("dispatch 15").size(), 1u);
}
#else
// The in-memory layer's handles are no X11 windows: a VST2 effect, which on Linux takes the handle
// it is given for one, is refused before it sees it (it would end the process: without a display
// at its first drawing, with one at the X server's answer to a window that does not exist).
TEST_F(Editor, AVst2PlugInsEditorIsRefusedAWindowItCannotUse) {
  auto inst = qv2_params(log_);
  ASSERT_TRUE(inst);
  const std::size_t windows = window::sim::window_count();
  auto editor = EditorWindow::open(*inst, rack_name);
  ASSERT_FALSE(editor);
  EXPECT_EQ(editor.error().kind(), RackError::Kind::Unsupported);
  EXPECT_EQ(editor.error().message(), hwnd_refusal);
  EXPECT_TRUE(log_.matching("dispatch 14").empty()) << "effEditOpen reached the effect";
  EXPECT_EQ(window::sim::window_count(), windows);
  // The view was let go: the effect can still be closed and loaded again.
  inst.reset();
  EXPECT_TRUE(qv2_params(log_));
}
#endif

}  // namespace
