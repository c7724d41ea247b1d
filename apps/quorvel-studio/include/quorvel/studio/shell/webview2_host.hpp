#pragma once
// The Windows host: a frameless Win32 window per context window with a WebView2 web view in it,
// the notification-area icon and the system's dialogs. WebView2's loader is loaded at run time
// from one folder only (the program's own, unless a test names another).
#ifdef _WIN32
#include "quorvel/studio/shell/native_host.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace quorvel::studio::shell {

inline constexpr std::string_view webview2_loader_missing_text =
    "cannot open the window: WebView2Loader.dll was not found beside the program";
inline constexpr std::string_view webview2_runtime_missing_text =
    "cannot open the window: the Microsoft Edge WebView2 Runtime is not installed";

// The loaded loader: its module and its CreateCoreWebView2EnvironmentWithOptions.
struct WebView2Loader {
  std::uintptr_t module = 0;
  void* create_environment = nullptr;
};

// Loads "WebView2Loader.dll" from `dir` (no search of other folders).
std::expected<WebView2Loader, std::string> load_webview2_loader(const std::filesystem::path& dir);
// The folder of the running program.
std::filesystem::path program_folder();
// The fatal text for a failed creation of the web view's environment or controller.
std::string webview2_failure_text(std::int32_t hresult);
// What a point of a frameless window of this size is: a resize edge or corner within `border`
// pixels of the edge, else the client area (HT* codes).
int window_hit_test(int x, int y, int width, int height, int border);

class WebView2Host final : public Host {
 public:
  WebView2Host(NativeHostOptions options, WebView2Loader loader);
  ~WebView2Host() override;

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

  // Activates a tray menu item as a choice in the menu would.
  bool activate_tray_item(std::string_view id);
  // The hidden window that receives the tray icon's and the posted tasks' messages (HWND).
  std::uintptr_t message_window() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::studio::shell
#endif
