#pragma once
// The editor view of our test plug-ins. It records every call and is set up, when it is made, by
// the environment:
//   QVT_VIEW_NONE=1       createView gives no view     QVT_VIEW_NO_HWND=1  refuses "HWND"
//   QVT_VIEW_ATTACH=n     attached answers n           QVT_VIEW_RESIZABLE=1  canResize is true
//   QVT_VIEW_W, QVT_VIEW_H  the size getSize writes (unset: the rectangle is left untouched)
//   QVT_VIEW_ATTACHED_W, QVT_VIEW_ATTACHED_H  the size getSize writes once attached, any numbers
//                         (as a view whose layout is missing answers 0 by 0 there)
//   QVT_VIEW_STEP=n       checkSizeConstraint rounds both sides down to multiples of n
//   QVT_VIEW_SCALE=1      the view takes content scale factors
//   QVT_VIEW_FAIL=name    that call of the view fails (answers kInternalError and writes
//                         nonsense where it writes): isPlatformTypeSupported, attached,
//                         removed, getSize, onSize, setFrame, canResize, checkSizeConstraint,
//                         setContentScaleFactor; "all" fails every one of them
// Built with QVT_X11_EDITOR (our Linux test plug-ins) it also takes "X11EmbedWindowID": attached
// to an X11 window, it draws in a window of its own inside it through the frame's run loop
// (qvt_x11_editor.hpp; with QVT_X11_CONNECTION=early it connects when it is made) and records
// clicks there; a click sets the first parameter (id 0) to where it fell across the editor's
// width, reported to the component handler as a user's edit.
// Through the probe interface (qvt_view_probe.hpp) a test makes it call its frame's resizeView;
// through the library's export qvt_view_edit (id, value) it makes every attached view report a
// user's edit to its controller's component handler, as a knob moved in the editor would; through
// qvt_view_hold (1 or 0) it makes attached() wait in the opening of every view until released, and
// qvt_view_waiting tells how many attached() calls wait now (an editor that takes long to build).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qvt_record.hpp"
#include "qvt_sdk.hpp"
#include "qvt_view_probe.hpp"
#ifdef QVT_X11_EDITOR
#include "qvt_x11_editor.hpp"
#endif

namespace {

class ViewProbe : public FUnknown {
 public:
  virtual tresult requestResize(std::int32_t width, std::int32_t height) = 0;
};

class View final : public IPlugView, public IPlugViewContentScaleSupport, public ViewProbe {
 public:
  // Null when the environment asks for no view. `handler` is the controller's handler slot.
  static IPlugView* make(sdk::IComponentHandler* const* handler) {
    if (qvt::env_int("QVT_VIEW_NONE", 0) != 0) return nullptr;
    qvt::rec("view.create");
    return static_cast<IPlugView*>(new View(handler));
  }

  // A user's edit in every attached view; how many views reported it.
  static int edit_all(std::uint32_t id, double value) {
    std::lock_guard lock(registry_mutex());
    int n = 0;
    for (View* v : registry()) {
      sdk::IComponentHandler* h = *v->handler_;
      if (!h) continue;
      h->beginEdit(id);
      h->performEdit(id, value);
      h->endEdit(id);
      ++n;
    }
    return n;
  }

  // attached() waits while `hold` is set; released waits go on.
  static void set_hold(bool hold) {
    {
      std::lock_guard lock(hold_mutex());
      holding() = hold;
    }
    hold_changed().notify_all();
  }
  static int waiting_count() {
    std::lock_guard lock(hold_mutex());
    return waiting();
  }

  tresult queryInterface(const char* iid, void** obj) override {
    void* p = nullptr;
    if (FUnknown_iid.matches(iid) || IPlugView_iid.matches(iid))
      p = static_cast<IPlugView*>(this);
    else if (scale_ && IPlugViewContentScaleSupport_iid.matches(iid))
      p = static_cast<IPlugViewContentScaleSupport*>(this);
    else if (qvt_probe::view_probe_iid.matches(iid))
      p = static_cast<ViewProbe*>(this);
    if (!p) return kNoInterface;
    addRef();
    *obj = p;
    return kResultOk;
  }
  std::uint32_t addRef() override { return ++count_; }
  std::uint32_t release() override {
    std::uint32_t n = --count_;
    if (n == 0) {
      qvt::rec("view.destroy");
      delete this;
    }
    return n;
  }

  tresult isPlatformTypeSupported(sdk::FIDString type) override {
    if (fails("isPlatformTypeSupported")) return kInternalError;
    const bool ok = type && ((std::strcmp(type, "HWND") == 0 && !no_hwnd_) || is_x11(type));
    qvt::rec("view.isPlatformTypeSupported %s -> %d", type ? type : "(null)", ok ? 0 : 1);
    return ok ? kResultOk : kResultFalse;
  }
  tresult attached(void* parent, sdk::FIDString type) override {
    {
      std::unique_lock lock(hold_mutex());
      ++waiting();
      hold_changed().wait(lock, [] { return !holding(); });
      --waiting();
    }
    tresult answer = fails("attached") ? kInternalError : attach_;
#ifdef QVT_X11_EDITOR
    if (answer == 0 && parent && is_x11(type)) {
      // A real editor cannot run without the host's run loop.
      void* loop = nullptr;
      if (!frame_ || frame_->queryInterface(IRunLoop_iid.data(), &loop) != kResultOk || !loop) {
        qvt::rec("view.attached: no run loop");
        return kResultFalse;
      }
      auto* run_loop = static_cast<qvt_host::IRunLoop*>(loop);
      x11_ = qvt_x11::open(run_loop, parent, width_ > 0 ? width_ : 640, height_ > 0 ? height_ : 400,
                           &View::clicked, this);
      run_loop->release();
      if (!x11_) answer = kResultFalse;
    }
#endif
    qvt::rec("view.attached %s %s -> %d", parent ? "window" : "null", type ? type : "(null)",
             answer);
    if (answer == 0) {
      attached_ = true;
      std::lock_guard lock(registry_mutex());
      registry().push_back(this);
    }
    return answer;
  }
  tresult removed() override {
    qvt::rec("view.removed");
#ifdef QVT_X11_EDITOR
    qvt_x11::close(std::exchange(x11_, nullptr));
#endif
    attached_ = false;
    std::lock_guard lock(registry_mutex());
    std::erase(registry(), this);
    return fails("removed") ? kInternalError : kResultOk;
  }
  tresult onWheel(float) override {
    return kResultFalse;
  }
  tresult onKeyDown(sdk::char16, std::int16_t, std::int16_t) override {
    return kResultFalse;
  }
  tresult onKeyUp(sdk::char16, std::int16_t, std::int16_t) override {
    return kResultFalse;
  }
  tresult getSize(sdk::ViewRect* size) override {
    qvt::rec("view.getSize");
    if (!size) return kInvalidArgument;
    if (fails("getSize")) {
      *size = sdk::ViewRect{7, 9, -3, -40000};
      return kInternalError;
    }
    if (attached_ && attached_width_ != unset && attached_height_ != unset)
      *size = sdk::ViewRect{0, 0, attached_width_, attached_height_};
    else if (width_ > 0 && height_ > 0)
      *size = sdk::ViewRect{0, 0, width_, height_};
    return kResultOk;
  }
  tresult onSize(sdk::ViewRect* r) override {
    if (!r) return kInvalidArgument;
    qvt::rec("view.onSize %dx%d", r->right - r->left, r->bottom - r->top);
#ifdef QVT_X11_EDITOR
    qvt_x11::resize(x11_, r->right - r->left, r->bottom - r->top);
#endif
    if (fails("onSize")) {
      *r = sdk::ViewRect{0, 0, 0, 0};
      return kInternalError;
    }
    return kResultOk;
  }
  tresult onFocus(sdk::TBool) override {
    return kResultOk;
  }
  tresult setFrame(IPlugFrame* frame) override {
    qvt::rec("view.setFrame %s", frame ? "set" : "null");
    if (fails("setFrame")) return kInternalError;
    if (frame) frame->addRef();
    if (frame_) frame_->release();
    frame_ = frame;
    return kResultOk;
  }
  tresult canResize() override {
    qvt::rec("view.canResize");
    if (fails("canResize")) return kInternalError;
    return resizable_ ? kResultOk : kResultFalse;
  }
  tresult checkSizeConstraint(sdk::ViewRect* r) override {
    if (!r) return kInvalidArgument;
    const std::int32_t w = r->right - r->left, h = r->bottom - r->top;
    if (step_ > 0) {
      r->right = r->left + w / step_ * step_;
      r->bottom = r->top + h / step_ * step_;
    }
    qvt::rec("view.checkSizeConstraint %dx%d -> %dx%d", w, h, r->right - r->left,
             r->bottom - r->top);
    if (fails("checkSizeConstraint")) {
      *r = sdk::ViewRect{5, 5, -70000, 3};
      return kInternalError;
    }
    return kResultOk;
  }
  tresult setContentScaleFactor(float factor) override {
    qvt::rec("view.setContentScaleFactor %g", factor);
    return fails("setContentScaleFactor") ? kInternalError : kResultOk;
  }
  tresult requestResize(std::int32_t width, std::int32_t height) override {
    sdk::ViewRect r{0, 0, width, height};
    const tresult answer =
        frame_ ? frame_->resizeView(static_cast<IPlugView*>(this), &r) : kResultFalse;
    qvt::rec("view.resizeView %dx%d -> %d", width, height, answer);
    return answer;
  }

 private:
  static std::mutex& hold_mutex() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& hold_changed() {
    static std::condition_variable cv;
    return cv;
  }
  static bool& holding() {
    static bool on = false;
    return on;
  }
  static int& waiting() {
    static int n = 0;
    return n;
  }
  static std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<View*>& registry() {
    static std::vector<View*> views;
    return views;
  }

  explicit View(sdk::IComponentHandler* const* handler)
      : handler_(handler),
        no_hwnd_(qvt::env_int("QVT_VIEW_NO_HWND", 0) != 0),
        resizable_(qvt::env_int("QVT_VIEW_RESIZABLE", 0) != 0),
        scale_(qvt::env_int("QVT_VIEW_SCALE", 0) != 0),
        attach_(qvt::env_int("QVT_VIEW_ATTACH", 0)),
        width_(qvt::env_int("QVT_VIEW_W", 0)),
        height_(qvt::env_int("QVT_VIEW_H", 0)),
        step_(qvt::env_int("QVT_VIEW_STEP", 0)),
        attached_width_(qvt::env_int("QVT_VIEW_ATTACHED_W", unset)),
        attached_height_(qvt::env_int("QVT_VIEW_ATTACHED_H", unset)) {
    if (const char* f = std::getenv("QVT_VIEW_FAIL")) fail_ = f;
#ifdef QVT_X11_EDITOR
    holds_connection_ = qvt_x11::connects_early() && qvt_x11::hold();
#endif
  }
  ~View() {
#ifdef QVT_X11_EDITOR
    qvt_x11::close(std::exchange(x11_, nullptr));
    if (holds_connection_) qvt_x11::let_go();
#endif
    if (frame_) frame_->release();
    std::lock_guard lock(registry_mutex());
    std::erase(registry(), this);
  }

  bool fails(const char* call) const {
    return fail_ == "all" || fail_ == call;
  }
#ifdef QVT_X11_EDITOR
  // A click in the editor sets the first parameter to where it fell across the editor, as a
  // slider the width of the editor would.
  static void clicked(void* view, int x, int, int width) {
    sdk::IComponentHandler* h = *static_cast<View*>(view)->handler_;
    if (!h || width <= 0) return;
    const double value = std::clamp(static_cast<double>(x) / width, 0.0, 1.0);
    h->beginEdit(0);
    h->performEdit(0, value);
    h->endEdit(0);
  }
#endif
  static bool is_x11(sdk::FIDString type) {
#ifndef QVT_X11_EDITOR
    (void)type;
    return false;
#else
    return type && std::strcmp(type, "X11EmbedWindowID") == 0;
#endif
  }

  std::atomic<std::uint32_t> count_{1};
  std::string fail_;
#ifdef QVT_X11_EDITOR
  qvt_x11::Editor* x11_ = nullptr;
  bool holds_connection_ = false;
#endif
  sdk::IComponentHandler* const* handler_;
  IPlugFrame* frame_ = nullptr;
  bool no_hwnd_;
  bool resizable_;
  bool scale_;
  bool attached_ = false;
  tresult attach_;
  std::int32_t width_;
  std::int32_t height_;
  std::int32_t step_;
  static constexpr int unset = -2147483647 - 1;
  std::int32_t attached_width_;
  std::int32_t attached_height_;
};

}  // namespace
