#pragma once
// The Linux host: one GTK window per context window, each holding a WebKitGTK view that shows the
// embedded page under our own scheme; an AppIndicator tray icon; GTK dialogs.
#ifndef _WIN32
#include "quorvel/studio/shell/native_host.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quorvel::studio::shell {

// True when `dri` holds no GPU render node (renderD…): the web view's GPU drawing would then run on
// the system's software GL, slower and larger than WebKit's own CPU drawing.
bool no_gpu_render_node(const std::filesystem::path& dri = "/dev/dri");

// How this process's web views draw, as WebKit reads its two variables when it starts (each is
// on when set to anything but "0"): on the CPU (WEBKIT_SKIA_ENABLE_CPU_RENDERING) or on the GPU
// (the system's GL, in software on a machine without one), composited or not
// (WEBKIT_DISABLE_COMPOSITING_MODE), and what chose it.
struct WebDrawing {
  bool cpu = false;
  bool compositing = true;
  std::string why;
  // "CPU drawing, compositing off (no GPU render node)"
  std::string text() const;
};

// Before any thread starts: asks WebKit for its CPU drawing, with compositing off, when the
// machine has no GPU render node, unless WEBKIT_SKIA_ENABLE_CPU_RENDERING is already set (the
// user's choice stays; so does a WEBKIT_DISABLE_COMPOSITING_MODE of the user's). The program and
// the page tests' window both draw as this chooses.
WebDrawing choose_web_drawing(const std::filesystem::path& dri = "/dev/dri");

class GtkHost final : public Host {
 public:
  explicit GtkHost(NativeHostOptions options);
  ~GtkHost() override;

  std::expected<void, std::string> start(const AppContext& context, HostSink& sink) override;
  HostWindow* window(std::string_view label) override;
  std::expected<void, std::string> create_tray(const TraySpec& spec) override;
  std::optional<int> run() override;
  bool request_exit(int code) override;
  void post(std::function<void()> task) override;
  void message_dialog(const MessageDialog& dialog, std::function<void(bool)> done) override;
  void file_dialog(const FileDialog& dialog,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void teardown() override;

  // Writes a PNG of the window's visible page; `done` gets the error text, empty on success.
  void snapshot_png(std::string_view label, std::string path,
                    std::function<void(std::string error)> done);
  // Runs `done` once the window's page has finished loading (at once when it has).
  void when_loaded(std::string_view label, std::function<void()> done);
  // Activates a tray menu item as a click would.
  bool activate_tray_item(std::string_view id);
  // The token of the injected script (tests that play a page script of their own).
  const std::string& token() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The host is a library of its own, installed beside the program, which the program opens only
// when it runs its window: a scanner child starts without GTK, WebKit and what they load. The
// library's one exported C function gives its entry points.
struct GtkHostLibrary {
  // choose_web_drawing for this machine (before any thread starts).
  WebDrawing (*choose_web_drawing)();
  std::unique_ptr<Host> (*make_host)(NativeHostOptions options);
};
inline constexpr const char* gtk_host_library_file = "libquorvel-gtk-host.so";
inline constexpr const char* gtk_host_library_entry = "quorvel_gtk_host_library";

// Opens the host library beside the running program once; every call gives the first answer (the
// library stays loaded for the life of the process).
std::expected<const GtkHostLibrary*, std::string> open_gtk_host_library();

}  // namespace quorvel::studio::shell

extern "C" const quorvel::studio::shell::GtkHostLibrary* quorvel_gtk_host_library();
#endif
