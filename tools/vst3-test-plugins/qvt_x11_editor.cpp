// The test view's drawing on Linux (see qvt_x11_editor.hpp).
#include "qvt_x11_editor.hpp"

#include <X11/Xlib.h>

#include "qvt_record.hpp"

namespace {

// The colour the editor fills itself with (0xRRGGBB).
constexpr unsigned long qvt_editor_colour = qvt_x11::colour;

class X11Editor final : public qvt_host::IEventHandler, public qvt_host::ITimerHandler {
 public:
  // Null when it cannot open its display or make its window.
  static X11Editor* open(qvt_host::IRunLoop* loop, Window parent, int width, int height) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    XSetWindowAttributes attrs{};
    attrs.background_pixel = qvt_editor_colour;
    attrs.event_mask = ExposureMask | ButtonPressMask;
    const Window w = XCreateWindow(d, parent, 0, 0, width > 0 ? width : 1, height > 0 ? height : 1,
                                   0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWBackPixel | CWEventMask, &attrs);
    XMapWindow(d, w);
    XFlush(d);
    auto* e = new X11Editor(loop, d, w);
    loop->registerEventHandler(e, ConnectionNumber(d));
    loop->registerTimer(e, 50);
    return e;
  }

  // Unregisters from the run loop, destroys the window and closes the connection.
  void close() {
    loop_->unregisterEventHandler(this);
    loop_->unregisterTimer(this);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
    display_ = nullptr;
    release();
  }

  void resize(int width, int height) {
    if (!display_) return;
    XResizeWindow(display_, window_, width > 0 ? width : 1, height > 0 ? height : 1);
    XFlush(display_);
  }

  tresult queryInterface(const char*, void**) override { return kNoInterface; }
  std::uint32_t addRef() override { return ++count_; }
  std::uint32_t release() override {
    const std::uint32_t n = --count_;
    if (n == 0) delete this;
    return n;
  }

  void onFDIsSet(int) override {
    if (!display_) return;
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == Expose && e.xexpose.count == 0) {
        draw();
      } else if (e.type == ButtonPress) {
        qvt::rec("view.click %d %d", e.xbutton.x, e.xbutton.y);
      }
    }
  }
  void onTimer() override { ++ticks_; }

 private:
  X11Editor(qvt_host::IRunLoop* loop, Display* d, Window w) : loop_(loop), display_(d), window_(w) {
    loop_->addRef();
  }
  ~X11Editor() { loop_->release(); }

  void draw() {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display_, window_, &a)) return;
    GC gc = XCreateGC(display_, window_, 0, nullptr);
    XSetForeground(display_, gc, qvt_editor_colour);
    XFillRectangle(display_, window_, gc, 0, 0, static_cast<unsigned>(a.width),
                   static_cast<unsigned>(a.height));
    XFreeGC(display_, gc);
    XFlush(display_);
  }

  std::uint32_t count_ = 1;
  qvt_host::IRunLoop* loop_;
  Display* display_;
  Window window_;
  int ticks_ = 0;
};

}  // namespace

namespace qvt_x11 {

Editor* open(qvt_host::IRunLoop* loop, void* parent, int width, int height) {
  return reinterpret_cast<Editor*>(X11Editor::open(
      loop, static_cast<Window>(reinterpret_cast<std::uintptr_t>(parent)), width, height));
}

void resize(Editor* editor, int width, int height) {
  if (editor) reinterpret_cast<X11Editor*>(editor)->resize(width, height);
}

void close(Editor* editor) {
  if (editor) reinterpret_cast<X11Editor*>(editor)->close();
}

}  // namespace qvt_x11
