#pragma once
// The host of this platform: GTK 3 + WebKitGTK 4.1 + AppIndicator on Linux; Win32 + WebView2 on
// Windows (the runtime's loader is found beside the program).
#include "quorvel/studio/shell/host.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::studio::shell {

struct NativeHostOptions {
  // Where the web view keeps its storage between runs; empty: the user's data folder.
  std::filesystem::path data_dir;
  // Windows: the folder WebView2Loader.dll is loaded from; empty: the program's own folder.
  std::filesystem::path loader_dir;
};

std::expected<std::unique_ptr<Host>, std::string> make_native_host(NativeHostOptions options = {});

// The script the shell injects into its own page before any page script runs: the global object
// `window.__QUORVEL__` (invoke, event, window, webview, dialog), the native alert and confirm
// when the dialog plug-in is on, and the drag regions (elements marked data-quorvel-drag-region).
// `token` is known only to this script; calls without it are refused. `origin` is the page's
// origin ("scheme://host"); the script does nothing in a page of any other origin.
// `transport` is how the page reaches the host: WebKit's script message handler, whose promise
// carries the answer, or WebView2's web messages, answered by a message with the call's number
// ({"call": n, "ok": true, "value": …} or {"call": n, "ok": false, "error": "…"}).
enum class BridgeTransport : std::uint8_t { WebKit, WebView2 };
std::string page_bridge_script(std::string_view token, bool dialogs,
                               std::string_view origin = own_origin,
                               BridgeTransport transport = BridgeTransport::WebKit);

// One call as the bridge sends it: the JSON text of an object with the token ("token"), the
// command ("cmd") and either its arguments ("args", any JSON value, kept as the page wrote it) or
// a raw byte body ("bytes", an array of numbers 0 to 255; any other element leaves the body
// empty); over WebView2 also the call's number ("call"). Members of other names are skipped, a
// member of the wrong type reads as missing. Nothing when the text is no JSON object.
struct PageMessage {
  std::optional<double> call;
  std::string token;
  std::string cmd;
  std::string args_json = "{}";
  std::optional<std::vector<std::uint8_t>> bytes;
};
std::optional<PageMessage> read_page_message(std::string_view json);

}  // namespace quorvel::studio::shell
