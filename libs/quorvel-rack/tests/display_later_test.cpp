// A program started before its X server: the editor it is asked for meanwhile is refused, and once
// the server is up the next opening uses it. The process starts with DISPLAY naming a server that
// does not run yet (a binary of its own: the look for a display is the process's).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "quorvel/base/testing/xvfb.hpp"
#include "quorvel/rack/editor.hpp"
#include "quorvel/rack/instance.hpp"
#include "quorvel/rack/module.hpp"
#include "quorvel/rack/window.hpp"
#include "rack_test_support.hpp"

// Last: Xlib's macros (None, Bool, Status) would change the names of the headers above.
#include <X11/Xlib.h>

using namespace quorvel::rack;
using rack_test::CallLog;
using rack_test::set_env;

namespace {

// A display name no server answers yet, from the process id (tests side by side get their own).
std::string unserved_display() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const long n = 1000 + (static_cast<long>(::getpid()) * 37 + attempt * 7907) % 30000;
    const std::string name = ":" + std::to_string(n);
    ::Display* taken = XOpenDisplay(name.c_str());
    if (!taken) return name;
    XCloseDisplay(taken);
  }
  return {};
}

// Whether the window is a top-level window of the display now.
bool on_screen(const std::string& display, window::Handle h) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  bool found = false;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
    const auto w = static_cast<Window>(reinterpret_cast<std::uintptr_t>(h));
    for (unsigned i = 0; i < n; ++i) found |= children[i] == w;
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return found;
}

}  // namespace

TEST(EditorDisplayLater, RefusedWithoutAServerAndOpenedOnceItRuns) {
  unsetenv("WAYLAND_DISPLAY");
  const std::string display = unserved_display();
  ASSERT_FALSE(display.empty());
  setenv("DISPLAY", display.c_str(), 1);
  // As a real plug-in on Linux: it takes no window of the in-memory kind.
  set_env("QVT_VIEW_NO_HWND", "1");
  CallLog log;
  auto module = rack_test::load("QvtGain");
  ASSERT_TRUE(module);
  auto inst = PluginInstance::create(module, rack_test::first_cid(module), "test");
  ASSERT_TRUE(inst) << inst.error().display();

  auto refused = EditorWindow::open(*inst, "Rack");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), no_display_text);

  quorvel::base::testing::Xvfb server("800x600x24", display);
  ASSERT_EQ(server.display(), display) << "Xvfb did not start";
  auto editor = EditorWindow::open(*inst, "Rack");
  ASSERT_TRUE(editor) << editor.error().display();
  EXPECT_EQ(window::platform_type(), "X11EmbedWindowID");
  EXPECT_TRUE(on_screen(display, editor->window()));
  EXPECT_EQ(log.matching("view.attached window X11EmbedWindowID").size(), 1u);
  editor = std::unexpected(RackError::unsupported("closed"));
  set_env("QVT_VIEW_NO_HWND", "");
}
