/*
 * Runs the shell's windows, tray, dialogs and main loop on GTK and WebKitGTK. start keeps the
 * context and sink, prepares the web context with the page's own scheme, then builds the
 * configured windows, whose pages are served from the context's assets. Page messages, window
 * events and tray choices go out through the shared sink; a page message is answered through a
 * responder that works once. run enters the GTK loop, on which posted tasks and dialog answers
 * arrive, until an exit request ends it. Teardown drops the windows before the web context they
 * use.
 */
#include "quorvel/studio/shell/gtk_host.hpp"

#include "shell/host/loop_exit.hpp"
#include "quorvel/base/fatal.hpp"
#include "quorvel/base/files.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/rack/window.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/crypto/random.hpp"
#include "quorvel/studio/shell/frame.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include <cstdlib>
#include <map>

namespace quorvel::studio::shell {
namespace {

constexpr std::string_view log_target = "quorvel_studio::shell";

// The program's X error handlers take GDK's display as the toolkit's (nothing on Wayland). At the
// end of this file, with GDK's X11 header.
void adopt_x11_display(GdkDisplay* display);

// The page's token: 32 hexadecimal digits from the system's random source. Without one the
// page's calls could not be told from another's, so the program does not go on.
std::string page_token() {
  auto token = crypto::random_hex_token(16);
  if (!token) base::fatal("no random source for the page token");
  return std::move(*token);
}

// Owns one GLib-allocated string.
struct GStr {
  // A null pointer is allowed: g_free ignores it and str gives an empty text.
  gchar* p = nullptr;
  ~GStr() { g_free(p); }
  std::string str() const { return p ? std::string(p) : std::string(); }
};

// The web view's storage and cache lie in the data folder, checked with it at start; a folder of
// an earlier version beside it ("<data home>/com.quorvel.studio/webview") is moved there when it
// is the user's own, so that the page keeps its settings.
std::filesystem::path default_data_dir() {
  const std::filesystem::path folder = web_view_folder();
  const std::filesystem::path earlier = data_home() / std::string(app_identifier) / "webview";
  // symlink_status does not follow links, so even a dangling link at the new place counts as
  // present and stops the move. A failed rename is not reported; the new path is returned either
  // way and start creates the folder when it is not there.
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec)) &&
      base::os::is_folder(earlier) && !base::os::unsafe_own_folder(earlier) &&
      !base::os::unsafe_own_folder(earlier.parent_path()))
    std::filesystem::rename(earlier, folder, ec);
  return folder;
}

// The page's font tokens name Windows' own faces after the page's fonts ("Segoe UI Variable",
// "Segoe UI", "Cascadia Mono", Consolas). A Linux system has none of them, and WebKitGTK asks
// fontconfig for every family it does not have once per size and weight of the page's text,
// while the page's first frame waits: about a fifth of the page's load. The Linux window gets the
// same tokens without those faces, so its text shows in the same fonts without the searches.
constexpr const char* linux_font_tokens =
    ":root { --f-body: \"Quorvel Sans\", system-ui, sans-serif !important;"
    " --f-head: \"Quorvel Display\", \"Quorvel Sans\", system-ui, sans-serif !important;"
    " --f-mono: monospace !important; }";

}  // namespace

// An entry such as renderD128 counts as a render node, card0 does not. A folder that is missing or
// cannot be read gives an end iterator, and so the answer true.
bool no_gpu_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().native().starts_with("renderD")) return false;
  return true;
}

namespace {

constexpr const char* cpu_drawing_variable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
constexpr const char* no_compositing_variable = "WEBKIT_DISABLE_COMPOSITING_MODE";

// As WebKit reads its switches: on when set to anything but "0".
bool variable_on(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) != "0";
}

// Returns the reason as text, but its real work is the side effect on the environment, which has
// to happen before WebKit reads these variables. A CPU setting of the user's ends the choice
// before compositing is touched; a compositing setting of the user's is met only after the CPU
// variable has been set.
std::string chosen_web_drawing(const std::filesystem::path& dri) {
  if (!no_gpu_render_node(dri)) return "a GPU render node";
  // Drawn on the CPU, compositing off is the cheaper and the smoother: with every meter of Home
  // moving, the web process draws every frame at under a third of a core with it off, and about
  // ten frames a second at a whole core with it on (scripts/bench-page --webview gtk). A setting
  // of the user's own stays, each on its own.
  if (std::getenv(cpu_drawing_variable) != nullptr)
    return std::string("no GPU render node; ") + cpu_drawing_variable + " is the user's";
  ::setenv(cpu_drawing_variable, "1", 0);
  if (std::getenv(no_compositing_variable) != nullptr)
    return std::string("no GPU render node; ") + no_compositing_variable + " is the user's";
  ::setenv(no_compositing_variable, "1", 0);
  return "no GPU render node";
}

}  // namespace

// With no render node and neither variable set by the user this reads "CPU drawing, compositing
// off (no GPU render node)".
std::string WebDrawing::text() const {
  return std::string(cpu ? "CPU" : "GPU") + " drawing, compositing " +
         (compositing ? "on" : "off") + " (" + why + ")";
}

WebDrawing choose_web_drawing(const std::filesystem::path& dri) {
  // Must run before the two variables are read below, because it may set them; read earlier, they
  // would describe the state before the choice. The second variable switches compositing off,
  // hence its negation.
  std::string why = chosen_web_drawing(dri);
  return WebDrawing{variable_on(cpu_drawing_variable), !variable_on(no_compositing_variable),
                    std::move(why)};
}

class GtkWindowImpl;

// State shared by the host, its windows and the GTK callbacks. Callbacks get its bare address,
// which stays the same for the host's life because the host holds it by pointer.
struct GtkHost::Impl {
  NativeHostOptions options;
  std::filesystem::path data_dir;  // the web view's folder of this user
  // Borrowed from the caller of start and read at each asset request, so it must live as long as
  // pages can load.
  const AppContext* context = nullptr;
  // Borrowed as well; null before start and after teardown, so callbacks test it before use.
  HostSink* sink = nullptr;
  std::string token = page_token();
  WebKitWebContext* web_context = nullptr;
  // Owns the window objects by label. A destroyed window stays in the map with null widgets, so
  // its methods answer false or nullopt instead of the lookup failing.
  std::map<std::string, std::unique_ptr<GtkWindowImpl>, std::less<>> windows;
  AppIndicator* indicator = nullptr;
  GtkWidget* tray_menu = nullptr;
  // The widgets belong to the tray menu; these are plain pointers for finding an item by its id.
  std::map<std::string, GtkWidget*, std::less<>> tray_items;
  bool started = false;
  LoopExit exit;

  void serve(WebKitURISchemeRequest* request);
};

// One top-level window with a single web view filling it. GTK owns both widgets, and destroying
// the window takes the view with it, so window_ and view_ are cleared together. The signal
// handlers receive this object's address and must not outlive it.
class GtkWindowImpl final : public HostWindow {
 public:
  GtkWindowImpl(GtkHost::Impl& host, const WindowConfig& config)
      : host_(host), label_(config.label) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The name has to match the detail after "::" in the signal below, or the page's messages
    // would reach no handler. The null world is the page's ordinary script world, where its own
    // scripts run.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "quorvel", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::quorvel",
                     G_CALLBACK(&GtkWindowImpl::on_message), this);
    // The injected script carries the token, so this pattern limits it to addresses under our own
    // origin.
    const std::string allow = std::string(own_origin) + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    const std::string source = page_bridge_script(host_.token, true);
    // Injection at document start puts the bridge in place before the page's own scripts run, and
    // the top frame limit keeps the token out of embedded frames.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    // The content manager holds its own reference, so ours is given up here; the same goes for the
    // style sheet below.
    webkit_user_script_unref(script);
    // An important rule at user level wins over the page's own rules, which is what lets these
    // font tokens replace the page's.
    WebKitUserStyleSheet* fonts = webkit_user_style_sheet_new(
        linux_font_tokens, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER,
        allow_list, nullptr);
    webkit_user_content_manager_add_style_sheet(ucm, fonts);
    webkit_user_style_sheet_unref(fonts);

    // Both properties can be set only at construction, so the view is made with g_object_new and
    // the finished content manager.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host_.web_context,
                                         "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    configure_settings(webkit_web_view_get_settings(view_));
    // Files dropped on the window never reach the page (a drop would open the file in it).
    gtk_drag_dest_unset(GTK_WIDGET(view_));
    resizable_ = config.resizable;
    // GDK takes colour parts from 0 to 1, so a byte of 51 becomes 0.2. Dividing by 255.0 rather
    // than 255 avoids integer division.
    GdkRGBA bg{config.background.r / 255.0, config.background.g / 255.0,
               config.background.b / 255.0, config.background.a / 255.0};
    webkit_web_view_set_background_color(view_, &bg);
    // Connected before the first load below, so that this load passes the origin check as well.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWindowImpl::on_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindowImpl::on_load), this);
    // Handlers connected this way run before the view's default one, so a handler that returns
    // TRUE keeps the event from the page.
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkWindowImpl::on_press), this);
    g_signal_connect(view_, "motion-notify-event", G_CALLBACK(&GtkWindowImpl::on_motion), this);
    g_signal_connect(view_, "scroll-event", G_CALLBACK(&GtkWindowImpl::on_scroll), this);
    g_signal_connect(view_, "key-press-event", G_CALLBACK(&GtkWindowImpl::on_key), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), config.width, config.height);
    if (config.min_width > 0 || config.min_height > 0) {
      GdkGeometry g{};
      g.min_width = config.min_width;
      g.min_height = config.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(GTK_WINDOW(window_), config.decorations);
    gtk_window_set_resizable(GTK_WINDOW(window_), config.resizable);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::on_delete), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWindowImpl::on_state), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWindowImpl::on_configure), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkWindowImpl::on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkWindowImpl::on_focus_out), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowImpl::on_destroy), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(&GtkWindowImpl::on_map), this);
    // Creates the native window without showing it, so a window that starts hidden has one too.
    gtk_widget_realize(window_);

    const std::string url = std::string(own_origin) + "/" + config.url;
    // Loading starts even when the window is configured invisible; the page is then ready, or on
    // its way, when show is called.
    webkit_web_view_load_uri(view_, url.c_str());
    if (config.visible) show();
  }

  // The widgets go while this object still exists, because their handlers point at it. After an
  // earlier destroy this does nothing.
  ~GtkWindowImpl() override { destroy(); }

  std::optional<bool> is_minimized() override {
    if (!window_) return std::nullopt;
    // GTK 3 has no query for the minimised state, so the answer comes from the last window-state
    // event. nullopt means the window is gone, as in the two queries below.
    return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  std::optional<bool> is_maximized() override {
    if (!window_) return std::nullopt;
    return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE;
  }
  std::optional<bool> is_visible() override {
    if (!window_) return std::nullopt;
    return gtk_widget_get_visible(window_) != FALSE;
  }
  bool show() override {
    return act([this] { gtk_widget_show(window_); });
  }
  bool hide() override {
    return act([this] { gtk_widget_hide(window_); });
  }
  bool minimize() override {
    return act([this] { gtk_window_iconify(GTK_WINDOW(window_)); });
  }
  bool unminimize() override {
    return act([this] { gtk_window_deiconify(GTK_WINDOW(window_)); });
  }
  bool maximize() override {
    return act([this] { gtk_window_maximize(GTK_WINDOW(window_)); });
  }
  bool unmaximize() override {
    return act([this] { gtk_window_unmaximize(GTK_WINDOW(window_)); });
  }
  bool set_focus() override {
    // Presenting also shows a hidden window and brings back a minimised one, beyond giving it the
    // focus.
    return act([this] { gtk_window_present(GTK_WINDOW(window_)); });
  }
  bool start_dragging() override {
    if (!window_ || !gtk_widget_get_visible(window_)) return false;
    // The page asks for the drag by a message, after the press event has been handled. The window
    // manager still needs that press, so its button, root position and time come from what
    // on_press kept.
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_button_),
                               static_cast<gint>(press_x_), static_cast<gint>(press_y_),
                               press_time_);
    return true;
  }
  bool set_zoom(double factor) override {
    if (!view_) return false;
    webkit_web_view_set_zoom_level(view_, factor);
    return true;
  }
  bool destroy() override {
    if (!window_) return false;
    GtkWidget* w = window_;
    // Cleared before the widget is destroyed, so that handlers running during the destruction see
    // the window as gone and report nothing. A second call stops at the test above and returns
    // false.
    window_ = nullptr;
    view_ = nullptr;
    gtk_widget_destroy(w);
    return true;
  }
  std::optional<std::uintptr_t> native_handle() override { return std::nullopt; }

  void evaluate(std::string script,
                std::function<void(std::expected<std::string, std::string>)> done) override {
    if (!view_) return done(std::unexpected(std::string("window is gone")));
    // The result arrives later from the main loop, and a C callback can capture nothing, so `done`
    // moves to the heap and travels as the data pointer. The callback does not touch `this`, which
    // may be gone by then.
    auto* cb = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes ownership at once, so the function is freed on the error path and on success
          // alike.
          std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> f(
              static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            std::string text = error ? error->message : "script failed";
            if (error) g_error_free(error);
            return (*f)(std::unexpected(text));
          }
          // A value without a JSON form gives no text and is answered as "null".
          GStr json{jsc_value_to_json(value, 0)};
          g_object_unref(value);
          (*f)(json.p ? json.str() : std::string("null"));
        },
        cb);
  }

  // Writes the visible part of the page to a PNG file. `done` gets an empty text on success and
  // otherwise the reason; for a window that is gone it is called before this returns.
  void snapshot(std::string path, std::function<void(std::string)> done) {
    if (!view_) return done("window is gone");
    struct Job {
      std::string path;
      std::function<void(std::string)> done;
    };
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Owns the job from here on, so that the early return below frees it too.
          std::unique_ptr<Job> job(static_cast<Job*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (surface == nullptr) {
            std::string text = error ? error->message : "snapshot failed";
            if (error) g_error_free(error);
            return job->done(text);
          }
          cairo_status_t st = cairo_surface_write_to_png(surface, job->path.c_str());
          cairo_surface_destroy(surface);
          job->done(st == CAIRO_STATUS_SUCCESS ? std::string() : cairo_status_to_string(st));
        },
        new Job{std::move(path), std::move(done)});
  }

  // Calls back at once when the page has finished loading, else at the next finish. Callbacks
  // still waiting when the window object goes away are dropped without a call.
  void when_loaded(std::function<void()> done) {
    if (loaded_) return done();
    on_loaded_.push_back(std::move(done));
  }

  GtkWidget* widget() const { return window_; }

 private:
  // Guards the window actions: false means the window is gone. True means that GTK was asked, not
  // that the window manager has carried it out.
  template <class F>
  bool act(F f) {
    if (!window_) return false;
    f();
    return true;
  }

  // Silent without a sink and once window_ is cleared, so destroying a window sends no further
  // events for it.
  void report(WindowEventKind kind) {
    if (!host_.sink || !window_) return;
    WindowEvent ev{kind};
    host_.sink->on_window_event(label_, ev);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    // The shell decides: the hook may keep the window, else the shell destroys it.
    w->report(WindowEventKind::CloseRequested);
    // TRUE stops GTK's own handling, which would destroy the window. Nothing of `w` is used after
    // the report, since the sink may have destroyed the window during it.
    return TRUE;
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    // Stored before the report, so a sink that asks is_minimized while handling the event gets the
    // new state.
    w->state_ = ev->new_window_state;
    // A change of the minimised state is reported as a resize, as on Windows.
    if ((ev->changed_mask & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED)) != 0)
      w->report(WindowEventKind::Resized);
    return FALSE;
  }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    // Configure events come for moves as well, so the size is compared with the last one: a window
    // moved at 800 by 600 reports nothing. The new size is stored before the sink is told.
    if (ev->width != w->width_ || ev->height != w->height_) {
      w->width_ = ev->width;
      w->height_ = ev->height;
      w->report(WindowEventKind::Resized);
    }
    return FALSE;
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkWindowImpl*>(self)->report(WindowEventKind::Focused);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkWindowImpl*>(self)->report(WindowEventKind::Unfocused);
    return FALSE;
  }
  // Covers a window that GTK destroys without a call of destroy: the pointers are cleared here,
  // and later calls find the window gone.
  static void on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    w->window_ = nullptr;
    w->view_ = nullptr;
  }
  // The window has no frame of the system's: a press near its edge resizes it, as a frame would.
  std::optional<GdkWindowEdge> edge_at(double x, double y) const {
    if (!window_ || !resizable_ || gtk_window_is_maximized(GTK_WINDOW(window_)))
      return std::nullopt;
    // The pointer events come from the view, so their positions are measured against the view's
    // size and not the window's.
    const int w = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
    const int h = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
    // With a border of 5 and a view of 800 by 600, (797, 300) is the East edge, since 797 >= 795
    // and the point is away from top and bottom.
    switch (frame_edge_at(x, y, w, h, resize_border)) {
      case FrameEdge::NorthWest:
        return GDK_WINDOW_EDGE_NORTH_WEST;
      case FrameEdge::NorthEast:
        return GDK_WINDOW_EDGE_NORTH_EAST;
      case FrameEdge::SouthWest:
        return GDK_WINDOW_EDGE_SOUTH_WEST;
      case FrameEdge::SouthEast:
        return GDK_WINDOW_EDGE_SOUTH_EAST;
      case FrameEdge::North:
        return GDK_WINDOW_EDGE_NORTH;
      case FrameEdge::South:
        return GDK_WINDOW_EDGE_SOUTH;
      case FrameEdge::West:
        return GDK_WINDOW_EDGE_WEST;
      case FrameEdge::East:
        return GDK_WINDOW_EDGE_EAST;
      case FrameEdge::None:
        break;
    }
    return std::nullopt;
  }
  static gboolean on_press(GtkWidget*, GdkEventButton* ev, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    // Kept for any button and before the edge test, because start_dragging needs the latest press.
    // Root coordinates are what the window manager's drag calls take.
    w->press_x_ = ev->x_root;
    w->press_y_ = ev->y_root;
    w->press_time_ = ev->time;
    w->press_button_ = ev->button;
    // A double click also sends events of other types, which must not start a second resize. TRUE
    // keeps the press that resizes from reaching the page.
    if (ev->type == GDK_BUTTON_PRESS && ev->button == 1) {
      if (auto edge = w->edge_at(ev->x, ev->y)) {
        gtk_window_begin_resize_drag(GTK_WINDOW(w->window_), *edge, static_cast<gint>(ev->button),
                                     static_cast<gint>(ev->x_root), static_cast<gint>(ev->y_root),
                                     ev->time);
        return TRUE;
      }
    }
    return FALSE;
  }
  static gboolean on_motion(GtkWidget* widget, GdkEventMotion* ev, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    auto edge = w->edge_at(ev->x, ev->y);
    // The cursor is touched only when the pointer enters another zone. Motion within the same zone
    // goes on to the page.
    if (edge == w->cursor_edge_) return FALSE;
    w->cursor_edge_ = edge;
    // Indexed by GdkWindowEdge, so the order must follow that enum: GDK_WINDOW_EDGE_EAST is 4 and
    // picks "e-resize".
    static constexpr const char* names[] = {"nw-resize", "n-resize",  "ne-resize", "w-resize",
                                            "e-resize",  "sw-resize", "s-resize",  "se-resize"};
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (gdk == nullptr) return FALSE;
    GdkCursor* cursor =
        edge ? gdk_cursor_new_from_name(gdk_window_get_display(gdk), names[*edge]) : nullptr;
    // A null cursor takes our own shape off again when the pointer leaves the edge. The GDK window
    // keeps its own reference, so ours is released below.
    gdk_window_set_cursor(gdk, cursor);
    if (cursor) g_object_unref(cursor);
    // Inside the edge the page sets its own cursor again on its next move.
    return edge.has_value();
  }
  // The web view's zoom belongs to the page: Ctrl with the wheel and Ctrl with plus, minus or 0
  // never reach the web view.
  static gboolean on_scroll(GtkWidget*, GdkEventScroll* ev, gpointer) {
    return (ev->state & GDK_CONTROL_MASK) != 0 ? TRUE : FALSE;
  }
  static gboolean on_key(GtkWidget*, GdkEventKey* ev, gpointer) {
    if ((ev->state & GDK_CONTROL_MASK) == 0) return FALSE;
    switch (ev->keyval) {
      case GDK_KEY_plus:
      // On many layouts plus is Shift with this key, so Ctrl with the bare key arrives as equal.
      case GDK_KEY_equal:
      case GDK_KEY_minus:
      case GDK_KEY_0:
      case GDK_KEY_KP_Add:
      case GDK_KEY_KP_Subtract:
      case GDK_KEY_KP_0:
        return TRUE;
      default:
        return FALSE;
    }
  }
  static void configure_settings(WebKitSettings* settings) {
#ifdef NDEBUG
    // Builds with NDEBUG have no web inspector; the others keep it for work on the page.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    // The page keeps its polls running while the window is hidden in the tray.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    // The feature is searched for by its identifier, and a WebKit without it simply leaves the
    // loop with nothing changed. The entries belong to the list, which is therefore released only
    // afterwards.
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* f = webkit_feature_list_get(features, i);
      if (std::string_view(webkit_feature_get_identifier(f)) == "HiddenPageDOMTimerThrottling")
        webkit_settings_set_feature_enabled(settings, f, FALSE);
    }
    webkit_feature_list_unref(features);
  }
  // The start-up's milestones, for measuring it (QUORVEL_LOG=quorvel_studio::shell=debug).
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self) {
    base::log::debug(log_target, "window {} mapped", static_cast<GtkWindowImpl*>(self)->label_);
    return FALSE;
  }
  static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    // A reload makes the page count as not loaded again, so when_loaded waits for the new finish.
    // WebKit sends the finished event after a failed load too: it means the load is over, not that
    // it succeeded.
    if (event == WEBKIT_LOAD_STARTED) w->loaded_ = false;
    if (event != WEBKIT_LOAD_FINISHED) return;
    base::log::debug(log_target, "page loaded in window {}", w->label_);
    w->loaded_ = true;
    // Moved out before the calls, so a callback may use when_loaded without disturbing this loop;
    // loaded_ is already true, so such a call runs at once.
    auto pending = std::move(w->on_loaded_);
    w->on_loaded_.clear();
    for (auto& f : pending) f();
  }
  // Navigation stays on our own origin; new windows are never opened.
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves the decision to WebKit's default handling. TRUE below means it has been made
    // here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The cast fits because the response and new window types have returned above, which leaves
    // navigation actions.
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri == nullptr || !is_own_origin(uri)) {
      base::log::warn(log_target, "navigation to {} refused", uri ? uri : "(none)");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    InvokeRequest req;
    req.caller.window_label = w->label_;
    // The address comes from the view and not from the message, so a page cannot state a false
    // one.
    const gchar* uri = w->view_ ? webkit_web_view_get_uri(w->view_) : nullptr;
    req.caller.url = uri ? uri : "";
    // A message that is no string or cannot be read still goes on to the sink, without a command,
    // so that the page's call gets an answer.
    if (jsc_value_is_string(value)) {
      GStr text{jsc_value_to_string(value)};
      if (auto m = read_page_message(text.p ? std::string_view(text.p) : std::string_view())) {
        req.cmd = std::move(m->cmd);
        // The token lives only in the injected script of the top frame of our own page.
        req.caller.token_ok = m->token == w->host_.token;
        req.caller.main_frame = req.caller.token_ok;
        req.args_json = std::move(m->args_json);
        req.bytes = std::move(m->bytes);
      }
    }
    // The answer may come long after this handler has returned, so the reply and the script
    // context are held by references of our own. The responder releases both with its first
    // answer; until then they stay alive.
    webkit_script_message_reply_ref(reply);
    JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // Shared by the copies of the responder, since std::function may be copied; a flag held by
    // value would let each copy answer once.
    auto answered = std::make_shared<bool>(false);
    Responder respond = [reply, ctx, answered](InvokeResult result) {
      // A second answer would use the two references already given back, so it is ignored.
      if (*answered) return;
      *answered = true;
      if (result) {
        // The answer travels as its JSON text, read by the page's bridge: an object handed to
        // WebKit here reaches the page with its members in another order at every call, and a page
        // that draws only what changed would then draw everything every time.
        JSCValue* v = jsc_value_new_string(ctx, result->empty() ? "null" : result->c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, result.error().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    };
    // Answered with an error before start and after teardown, so the page's call does not wait for
    // ever.
    if (w->host_.sink == nullptr) {
      respond(std::unexpected(std::string("the shell is not ready")));
    } else {
      w->host_.sink->on_invoke(std::move(req), std::move(respond));
    }
    return TRUE;
  }

  // The host's map owns this window, so the reference holds for the window's whole life.
  GtkHost::Impl& host_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  guint state_ = 0;
  // Last size seen; starting at zero makes the first configure event count as a resize.
  int width_ = 0, height_ = 0;
  double press_x_ = 0, press_y_ = 0;
  // The time GDK takes for an unknown moment, used when a drag is asked for before any press.
  guint32 press_time_ = GDK_CURRENT_TIME;
  guint press_button_ = 1;
  bool resizable_ = true;
  std::optional<GdkWindowEdge> cursor_edge_;
  // Width in view coordinates of the strip along each side where a press resizes.
  static constexpr int resize_border = 5;
  bool loaded_ = false;
  std::vector<std::function<void()>> on_loaded_;
};

// Answers a request for the page's own scheme from the context's assets. An address that gives no
// path, an unknown path and an asset whose bytes cannot be had all end as "not found" for the
// page.
void GtkHost::Impl::serve(WebKitURISchemeRequest* request) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = uri ? asset_path_of(uri) : std::nullopt;
  const Asset* asset = (path && context) ? context->assets.find(*path) : nullptr;
  auto bytes = asset ? served_bytes(*asset)
                     : std::expected<std::vector<std::uint8_t>, std::string>(
                           std::unexpected(std::string("not found")));
  if (!bytes) {
    // The page is not told the difference, so the log is where an asset that exists but cannot be
    // served shows up.
    if (asset != nullptr) base::log::error(log_target, "{}", bytes.error());
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = bytes->size();
  // g_bytes_new copies, so the stream does not depend on the local vector, which ends with this
  // call while WebKit may still be reading.
  GBytes* data = g_bytes_new(bytes->data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  const std::string type(content_type_of(*path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // The comparison is exact, so content_type_of must give HTML pages this very text for them to
  // carry the policy.
  if (type == "text/html") {
    const std::string csp = served_csp(*context, *path);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  }
  // The response takes over the headers, so they are not released here, unlike the response and
  // the stream below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Opens nothing of GTK yet, which waits for start, but the state draws the page token, so a
// missing random source ends the program here.
GtkHost::GtkHost(NativeHostOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

GtkHost::~GtkHost() {
  // Also right after an explicit teardown: released pointers are null by then and are skipped.
  teardown();
}

const std::string& GtkHost::token() const {
  return impl_->token;
}

std::expected<void, std::string> GtkHost::start(const AppContext& context, HostSink& sink) {
  // Tested before GTK so that the user gets a message saying what to do. An empty variable counts
  // as unset, and either display system is enough.
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == 0) && (wayland == nullptr || *wayland == 0))
    return std::unexpected(std::string(
        "cannot open a window: DISPLAY is not set (start the program from a desktop session, "
        "or under xvfb-run)"));
  // GTK is set up once, even if start is called again. A failed attempt leaves the flag false, so
  // a later start tries anew.
  if (!impl_->started) {
    if (gtk_init_check(nullptr, nullptr) == FALSE)
      return std::unexpected("cannot open display " + std::string(display ? display : ""));
    // GDK put its X error handlers in front of the program's when it opened its display: the
    // program's go in front again (an error on a plug-in editor's connection must not end the
    // program) and hand GDK the errors of its own display.
    adopt_x11_display(gdk_display_get_default());
    // The page is dark: the toolkit's own parts inside the window (the lists a select opens,
    // the dialogs) take the dark variant of the theme, as the page's colour scheme asks.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    impl_->started = true;
  }
  // Both must be in place before the windows are built below, because a window starts loading in
  // its constructor and may report events.
  impl_->context = &context;
  impl_->sink = &sink;
  std::filesystem::path data =
      impl_->options.data_dir.empty() ? default_data_dir() : impl_->options.data_dir;
  // Another user must neither read the page's storage nor put anything of theirs in it.
  if (auto made = base::create_folders(data); !made)
    return std::unexpected(base::path_to_utf8_lossy(data) + ": " + made.error().text());
  // Checked after the creation, so the folder is judged as it now stands, whether just made or
  // found. A refusal ends start before WebKit is given any path in it.
  if (auto why = base::os::unsafe_own_folder(data)) return std::unexpected(*why);
  if (auto why = base::os::unsafe_parent_folders(data)) return std::unexpected(*why);
  impl_->data_dir = data;
  const std::string data_s = (data / "data").native(), cache_s = (data / "cache").native();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_s.c_str(), "base-cache-directory", cache_s.c_str(), nullptr);
  impl_->web_context = webkit_web_context_new_with_website_data_manager(manager);
  // The web context keeps its own reference to the manager.
  g_object_unref(manager);
  // One page of our own, never navigated away from: no page cache to keep. The memory cache
  // stays: without it the page's early fetches of its scripts and fonts are thrown away and
  // each is fetched again when the page reaches it, one after another.
  webkit_web_context_set_cache_model(impl_->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  const std::string scheme(own_scheme);
  // Registered before any window exists, since the windows load their first page through this
  // scheme.
  webkit_web_context_register_uri_scheme(
      impl_->web_context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<Impl*>(self)->serve(request);
      },
      impl_.get(), nullptr);
  // A scheme of our own has neither property by default: WebKit is told to treat it as secure and
  // to allow CORS requests to it.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // Windows are built last, as they need the web context, its scheme and the sink. When a label is
  // repeated, emplace keeps the first window and the second is dropped.
  for (const WindowConfig& w : context.windows)
    impl_->windows.emplace(w.label, std::make_unique<GtkWindowImpl>(*impl_, w));
  return {};
}

// The pointer is borrowed and ends with teardown. A label whose window has been destroyed still
// gives its object, and an unknown one gives null.
HostWindow* GtkHost::window(std::string_view label) {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.get();
}

// Needs a successful start before it, for GTK itself and for the data folder that takes the icon.
std::expected<void, std::string> GtkHost::create_tray(const TraySpec& spec) {
  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return std::unexpected(std::string("tray menu could not be created"));
  for (const TrayMenuItem& item : spec.menu) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    if (mi == nullptr) return std::unexpected("menu item " + item.id + " could not be created");
    gtk_widget_set_sensitive(mi, item.enabled);
    // The item carries its own copy of the id, freed together with it, so the spec need not
    // outlive this call.
    g_object_set_data_full(G_OBJECT(mi), "quorvel-id", g_strdup(item.id.c_str()), g_free);
    // The plus turns the lambda into a plain function pointer, which the G_CALLBACK cast needs.
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer self) {
                       auto* impl = static_cast<Impl*>(self);
                       const char* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(m), "quorvel-id"));
                       if (impl->sink && id) impl->sink->on_tray_menu_event(id);
                     }),
                     impl_.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    impl_->tray_items.emplace(item.id, mi);
  }
  // GTK 3 creates widgets hidden, so without this the menu would open empty.
  gtk_widget_show_all(menu);
  std::string icon;
  if (spec.icon_png) {
    // In the user's own folder of the web view (never the shared temporary folder, where another
    // user could have put a link in its place), written through a fresh file and a rename.
    const auto file = impl_->data_dir / "tray.png";
    const std::string_view bytes(reinterpret_cast<const char*>(spec.icon_png->data()),
                                 spec.icon_png->size());
    // A failed write is no error: the path stays empty and the tray is still created.
    if (base::replace_file_contents(file, bytes)) icon = file.native();
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  AppIndicator* ind =
      app_indicator_new(spec.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (ind == nullptr) return std::unexpected(std::string("tray icon could not be created"));
  app_indicator_set_title(ind, spec.tooltip.c_str());
  // The indicator holds its own reference to the menu, so tray_menu and tray_items stay usable
  // while the indicator lives.
  app_indicator_set_menu(ind, GTK_MENU(menu));
  // A new indicator is passive, which means hidden, until this call.
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
#pragma GCC diagnostic pop
  impl_->indicator = ind;
  impl_->tray_menu = menu;
  return {};
}

// Goes through the same signal as a click by the user, so the sink is told in the same way. False
// means no item has this id.
bool GtkHost::activate_tray_item(std::string_view id) {
  auto it = impl_->tray_items.find(id);
  if (it == impl_->tray_items.end()) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
  return true;
}

std::optional<int> GtkHost::run() {
  return impl_->exit.run([this] {
    // Queued so that on_ready runs inside gtk_main: gtk_main_quit needs a running loop, so an exit
    // requested from on_ready would otherwise have nothing to end. G_SOURCE_REMOVE makes it run
    // once.
    g_idle_add(
        [](gpointer self) -> gboolean {
          auto* impl = static_cast<Impl*>(self);
          if (impl->sink) impl->sink->on_ready();
          return G_SOURCE_REMOVE;
        },
        impl_.get());
    gtk_main();
  });
}

// False when run is not active. The quit call is made for the first request alone, so further
// requests do not call gtk_main_quit again.
bool GtkHost::request_exit(int code) {
  return impl_->exit.request(code, [] { gtk_main_quit(); });
}

// Runs the task later on the main loop; GLib allows the queueing from other threads. Default
// priority puts tasks ahead of redraws, which idle priority would not. The last function frees the
// task, also when the source is removed before it ran.
void GtkHost::post(std::function<void()> task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkHost::message_dialog(const MessageDialog& d, std::function<void(bool)> done) {
  // The dialog belongs to the main window when that still has its widget; otherwise it opens
  // without a parent.
  GtkWindow* parent = nullptr;
  if (auto it = impl_->windows.find(main_window_label);
      it != impl_->windows.end() && it->second->widget() != nullptr)
    parent = GTK_WINDOW(it->second->widget());
  // An error or warning keeps its own look whatever the buttons. For other kinds a lone OK button
  // makes it information, and a choice makes it a question.
  GtkMessageType type = d.kind == DialogKind::Error      ? GTK_MESSAGE_ERROR
                        : d.kind == DialogKind::Warning  ? GTK_MESSAGE_WARNING
                        : d.buttons == DialogButtons::Ok ? GTK_MESSAGE_INFO
                                                         : GTK_MESSAGE_QUESTION;
  GtkButtonsType buttons = d.buttons == DialogButtons::Ok         ? GTK_BUTTONS_OK
                           : d.buttons == DialogButtons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                                                                  : GTK_BUTTONS_YES_NO;
  // The text goes in as an argument and not as the format, so a percent sign in it is shown as it
  // is.
  GtkWidget* dlg = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons,
                                          "%s", d.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), d.title.c_str());
  g_signal_connect_data(
      dlg, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
        auto* f = static_cast<std::function<void(bool)>*>(data);
        // Closing the dialog without a button gives another response and so counts as no.
        bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
        // Moved out first, because destroying the dialog also ends the connection that owns
        // `data`. The callback runs last, with the dialog gone, and may open another one.
        auto cb = std::move(*f);
        gtk_widget_destroy(GTK_WIDGET(dialog));
        cb(yes);
      }),
      new std::function<void(bool)>(std::move(done)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      G_CONNECT_DEFAULT);
  gtk_widget_show(dlg);
}

void GtkHost::file_dialog(const FileDialog& d,
                          std::function<void(std::optional<std::vector<std::string>>)> done) {
  GtkWindow* parent = nullptr;
  if (auto it = impl_->windows.find(main_window_label);
      it != impl_->windows.end() && it->second->widget() != nullptr)
    parent = GTK_WINDOW(it->second->widget());
  // Saving wins when both save and directory are set.
  GtkFileChooserAction action = d.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
  // Not a widget, so no parent container owns it: the reference made here keeps it alive until the
  // response handler releases it.
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(d.title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  // GTK does not allow several files in save mode, so the wish is dropped there.
  gtk_file_chooser_set_select_multiple(fc, d.multiple && !d.save);
  if (d.save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (!d.default_path.empty()) {
    std::filesystem::path p(d.default_path);
    std::error_code ec;
    // An existing folder is opened as it is. Otherwise the parent folder is opened, and the last
    // part is proposed as the name when saving: "/music/mix.wav" opens /music and proposes
    // mix.wav.
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    } else {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      if (d.save) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    }
  }
  for (const FileFilter& f : d.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Extensions are expected without their dot: "wav" becomes "*.wav".
    for (const std::string& e : f.extensions)
      gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
    gtk_file_chooser_add_filter(fc, filter);
  }
  using Done = std::function<void(std::optional<std::vector<std::string>>)>;
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
        // Taken out before the chooser is released, since `data` belongs to its signal connection.
        auto cb = std::move(*static_cast<Done*>(data));
        // Stays nullopt when the user cancels, which the caller can tell from a list of files.
        std::optional<std::vector<std::string>> picked;
        if (response == GTK_RESPONSE_ACCEPT) {
          picked.emplace();
          // Both the list and its names are ours to free: each name after it has been copied, the
          // list itself at the end.
          GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
          for (GSList* n = names; n != nullptr; n = n->next) {
            picked->emplace_back(static_cast<const char*>(n->data));
            g_free(n->data);
          }
          g_slist_free(names);
        }
        g_object_unref(native);
        cb(std::move(picked));
      }),
      new Done(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
      G_CONNECT_DEFAULT);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// The order matters: the windows go first, as their views use the web context and their handlers
// reach into this state. Released pointers are set to null, so a second call changes nothing.
void GtkHost::teardown() {
  impl_->windows.clear();
  if (impl_->indicator != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // Hides the icon before our reference is given up, so it does not depend on that being the
    // last one.
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
#pragma GCC diagnostic pop
    g_object_unref(impl_->indicator);
    impl_->indicator = nullptr;
  }
  impl_->tray_items.clear();
  impl_->tray_menu = nullptr;
  if (impl_->web_context != nullptr) {
    g_object_unref(impl_->web_context);
    impl_->web_context = nullptr;
  }
  // Callbacks that still arrive find no sink and pass nothing on.
  impl_->sink = nullptr;
}

// An unknown label is reported through `done` at once, as a text like any other failure.
void GtkHost::snapshot_png(std::string_view label, std::string path,
                           std::function<void(std::string)> done) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return done("no such window");
  it->second->snapshot(std::move(path), std::move(done));
}

// With no window of this label `done` is dropped and never called.
void GtkHost::when_loaded(std::string_view label, std::function<void()> done) {
  auto it = impl_->windows.find(label);
  if (it != impl_->windows.end()) it->second->when_loaded(std::move(done));
}

}  // namespace quorvel::studio::shell

// C linkage keeps the name unmangled, so the loader can look it up as plain text with dlsym, and
// default visibility keeps it exported. The table is static, so the returned pointer stays good
// for as long as the library is loaded.
extern "C" __attribute__((visibility("default"))) const quorvel::studio::shell::GtkHostLibrary*
quorvel_gtk_host_library() {
  using namespace quorvel::studio::shell;
  // The entries are given by position, so their order must follow the members of GtkHostLibrary.
  static const GtkHostLibrary library{[] { return choose_web_drawing(); },
                                      [](NativeHostOptions options) -> std::unique_ptr<Host> {
                                        return std::make_unique<GtkHost>(std::move(options));
                                      }};
  return &library;
}

// Last: Xlib's macros (None, Status) would change names above.
#include <gdk/gdkx.h>

namespace quorvel::studio::shell {
namespace {

// The type is tested first because the Xlib display can be taken only from an X11 display of
// GDK's; a null display is passed over too.
void adopt_x11_display(GdkDisplay* display) {
  if (display && GDK_IS_X11_DISPLAY(display))
    rack::window::adopt_toolkit_display(gdk_x11_display_get_xdisplay(display));
}

}  // namespace
}  // namespace quorvel::studio::shell
