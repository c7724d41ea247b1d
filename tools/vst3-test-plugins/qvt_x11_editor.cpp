// The test view's drawing on Linux (see qvt_x11_editor.hpp).
#include "qvt_x11_editor.hpp"

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "qvt_record.hpp"

namespace qvt_x11 {

// One editor's window.
struct Editor {
  Window window = 0;
  Window parent = 0;
  ClickFn on_click = nullptr;
  void* view = nullptr;
  bool drawn = false;
};

}  // namespace qvt_x11

namespace {

using qvt_x11::Editor;

// The colour the editor fills itself with (0xRRGGBB).
constexpr unsigned long qvt_editor_colour = qvt_x11::colour;

// XEmbed's messages and flag.
constexpr long xembed_embedded_notify = 0;
constexpr unsigned long xembed_mapped = 1;

bool fault_is(const char* name) {
  const char* f = std::getenv("QVT_X11_FAULT");
  return f && std::strcmp(f, name) == 0;
}

// QVT_X11_EVENTS=handler: events are read in the descriptor's handler only.
bool reads_in_handler_only() {
  const char* e = std::getenv("QVT_X11_EVENTS");
  return e && std::strcmp(e, "handler") == 0;
}

// The library's connection, with every editor's window on it.
class Connection final : public qvt_host::IEventHandler, public qvt_host::ITimerHandler {
 public:
  // The connection, null when there is none.
  static Connection* current() { return current_; }
  // The connection, opened when there is none (null when the display cannot be opened).
  static Connection* open() {
    if (current_) return current_;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    current_ = new Connection(d);
    return current_;
  }
  // The connection, registered through `loop` when it is not yet.
  static Connection* get(qvt_host::IRunLoop* loop) {
    Connection* c = open();
    if (c && !c->loop_) {
      c->loop_ = loop;
      loop->addRef();
      c->handler_only_ = reads_in_handler_only();
      loop->registerEventHandler(c, ConnectionNumber(c->display_));
      loop->registerTimer(c, c->handler_only_ ? 16 : 50);
      if (c->handler_only_) c->start_up();
    }
    return c;
  }

  Editor* add(Window parent, int width, int height, qvt_x11::ClickFn on_click, void* view) {
    XSetWindowAttributes attrs{};
    // Black until it draws: what a look at the screen finds of its colour is its drawing.
    attrs.background_pixel = BlackPixel(display_, DefaultScreen(display_));
    attrs.event_mask = ExposureMask | ButtonPressMask;
    const Window w = XCreateWindow(display_, parent, 0, 0, width > 0 ? width : 1,
                                   height > 0 ? height : 1, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWBackPixel | CWEventMask, &attrs);
    // Unmapped until the host says it is embedded. Reading in its handler only, it asks the host
    // not to map it (flags 0), as VSTGUI's does, and maps itself when it is told.
    const long info[2] = {0, handler_only_ ? 0 : static_cast<long>(xembed_mapped)};
    XChangeProperty(display_, w, xembed_info_, xembed_info_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(info), 2);
    if (fault_is("bad-drawable")) draw_on_freed_pixmap(w);
    XFlush(display_);
    editors_.push_back(new Editor{w, parent, on_click, view});
    return editors_.back();
  }

  void remove(Editor* e) {
    XDestroyWindow(display_, e->window);
    XFlush(display_);
    std::erase(editors_, e);
    delete e;
    let_go_if_unused();
  }

  void hold() { ++holds_; }
  void unhold() {
    --holds_;
    let_go_if_unused();
  }

  void resize(Editor* e, int width, int height) {
    XResizeWindow(display_, e->window, width > 0 ? width : 1, height > 0 ? height : 1);
    XFlush(display_);
  }

  tresult queryInterface(const char*, void**) override { return kNoInterface; }
  std::uint32_t addRef() override { return ++count_; }
  std::uint32_t release() override {
    const std::uint32_t n = --count_;
    if (n == 0) delete this;
    return n;
  }

  void onFDIsSet(int) override { read_events(); }
  // Xlib may have read events off the connection in a call of its own (a flush): the descriptor
  // then says nothing of them, and the timer reads them; or, reading in the handler only, the
  // timer redraws.
  void onTimer() override {
    ++ticks_;
    if (!handler_only_) {
      read_events();
      return;
    }
    if (XEventsQueued(display_, QueuedAlready) > 0) qvt::rec("view.queue stale");
    for (Editor* ed : editors_) draw(*ed);
  }

 private:
  void read_events() {
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      auto it = std::find_if(editors_.begin(), editors_.end(),
                             [&](const Editor* ed) { return ed->window == e.xany.window; });
      if (it != editors_.end()) handle(**it, e);
    }
  }

  // Round trips for a while, as a toolkit's start-up makes them.
  void start_up() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(25);
    while (std::chrono::steady_clock::now() < end) XSync(display_, False);
  }

  // The last editor (or view holding it) lets go of the connection: unregistered through the loop
  // it was registered with (whose editor may be gone by now).
  void let_go_if_unused() {
    if (!editors_.empty() || holds_ > 0) return;
    if (loop_) {
      loop_->unregisterEventHandler(this);
      loop_->unregisterTimer(this);
    }
    current_ = nullptr;
    release();
  }

  explicit Connection(Display* d)
      : display_(d),
        xembed_(XInternAtom(d, "_XEMBED", False)),
        xembed_info_(XInternAtom(d, "_XEMBED_INFO", False)) {}
  ~Connection() {
    XCloseDisplay(display_);
    if (loop_) loop_->release();
  }

  void handle(Editor& ed, const XEvent& e) {
    if (e.type == Expose && e.xexpose.count == 0) {
      draw(ed);
    } else if (e.type == ButtonPress) {
      qvt::rec("view.click %d %d", e.xbutton.x, e.xbutton.y);
      XWindowAttributes a;
      if (ed.on_click && XGetWindowAttributes(display_, ed.window, &a))
        ed.on_click(ed.view, e.xbutton.x, e.xbutton.y, a.width);
    } else if (e.type == ClientMessage && e.xclient.message_type == xembed_ &&
               e.xclient.format == 32) {
      xembed(ed, e.xclient.data.l);
    }
  }

  void xembed(Editor& ed, const long* l) {
    if (l[1] == xembed_embedded_notify) {
      qvt::rec("view.xembed embedded %s version %ld",
               static_cast<Window>(l[3]) == ed.parent ? "parent" : "other", l[4]);
      XMapWindow(display_, ed.window);
      XFlush(display_);
      return;
    }
    // The other messages, by their number.
    static const char* const names[] = {nullptr, "activate", "deactivate",
                                        nullptr, "focus_in", "focus_out"};
    if (l[1] > 0 && l[1] < 6 && names[l[1]]) qvt::rec("view.xembed %s", names[l[1]]);
  }

  void draw(Editor& ed) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display_, ed.window, &a)) return;
    GC gc = XCreateGC(display_, ed.window, 0, nullptr);
    XSetForeground(display_, gc, qvt_editor_colour);
    XFillRectangle(display_, ed.window, gc, 0, 0, static_cast<unsigned>(a.width),
                   static_cast<unsigned>(a.height));
    if (!std::exchange(ed.drawn, true) && fault_is("bad-match")) {
      // A 1-bit pixmap copied onto a window of the screen's depth.
      const Pixmap p = XCreatePixmap(display_, ed.window, 4, 4, 1);
      XCopyArea(display_, p, ed.window, gc, 0, 0, 4, 4, 0, 0);
      XFreePixmap(display_, p);
    }
    XFreeGC(display_, gc);
    XFlush(display_);
  }

  void draw_on_freed_pixmap(Window w) {
    const Pixmap p =
        XCreatePixmap(display_, w, 4, 4, DefaultDepth(display_, DefaultScreen(display_)));
    XFreePixmap(display_, p);
    GC gc = XCreateGC(display_, w, 0, nullptr);
    XFillRectangle(display_, p, gc, 0, 0, 4, 4);
    XFreeGC(display_, gc);
    XSync(display_, False);
  }

  static inline Connection* current_ = nullptr;
  std::uint32_t count_ = 1;
  qvt_host::IRunLoop* loop_ = nullptr;  // the run loop it is registered through, once it is
  Display* display_;
  Atom xembed_;
  Atom xembed_info_;
  std::vector<Editor*> editors_;
  int holds_ = 0;  // views that hold the connection (QVT_X11_CONNECTION=early)
  int ticks_ = 0;
  bool handler_only_ = false;  // QVT_X11_EVENTS=handler, as it was when it was registered
};

}  // namespace

namespace qvt_x11 {

Editor* open(qvt_host::IRunLoop* loop, void* parent, int width, int height, ClickFn on_click,
             void* view) {
  Connection* c = Connection::get(loop);
  if (!c) return nullptr;
  return c->add(static_cast<Window>(reinterpret_cast<std::uintptr_t>(parent)), width, height,
                on_click, view);
}

void resize(Editor* editor, int width, int height) {
  if (Connection* c = Connection::current(); c && editor) c->resize(editor, width, height);
}

void close(Editor* editor) {
  if (Connection* c = Connection::current(); c && editor) c->remove(editor);
}

bool connects_early() {
  const char* c = std::getenv("QVT_X11_CONNECTION");
  return c && std::strcmp(c, "early") == 0;
}

bool hold() {
  Connection* c = Connection::open();
  if (c) c->hold();
  return c != nullptr;
}

void let_go() {
  if (Connection* c = Connection::current()) c->unhold();
}

}  // namespace qvt_x11
