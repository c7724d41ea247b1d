#include "quorvel/studio/shell/native_host.hpp"

#include "quorvel/base/json_tokenizer.hpp"
#include "quorvel/base/json_writer.hpp"

#include <string>

namespace quorvel::studio::shell {

namespace {

// WebKit answers a posted message itself, as a promise of the answer's JSON text. The call goes
// as its JSON text too: the host then reads one string instead of an object's members one by one.
constexpr std::string_view webkit_post =
    "const post = (m) => window.webkit.messageHandlers.quorvel.postMessage(JSON.stringify(m))"
    ".then((t) => JSON.parse(t));\n";

// WebView2 posts no answer back: each call carries a number, and the host answers with a message
// of the same number.
constexpr std::string_view webview2_post = R"JS(const wv = window.chrome.webview;
const pending = new Map();
let nextCall = 1;
wv.addEventListener('message', (e) => {
  const m = e.data;
  if (!m || typeof m.call !== 'number' || !pending.has(m.call)) return;
  const p = pending.get(m.call);
  pending.delete(m.call);
  if (m.ok) p.resolve(m.value); else p.reject(new Error(String(m.error)));
});
const post = (m) => new Promise((resolve, reject) => {
  const call = nextCall++;
  pending.set(call, { resolve, reject });
  wv.postMessage(Object.assign({ call }, m));
});
)JS";

// The calls, the events, the window's and the web view's operations and the dialogs, over `post`
// and `token`.
constexpr std::string_view shell_object = R"JS(
// An ArrayBuffer or typed array travels as a raw byte body, not as JSON.
const bytesOf = (a) => a instanceof ArrayBuffer ? new Uint8Array(a)
  : ArrayBuffer.isView(a) ? new Uint8Array(a.buffer, a.byteOffset, a.byteLength) : null;
const invoke = (cmd, args) => {
  const bytes = bytesOf(args);
  const message = bytes ? { token, cmd: String(cmd), bytes: Array.from(bytes) }
    : { token, cmd: String(cmd), args: args === undefined ? {} : args };
  return post(message)
    .catch((e) => { throw (e && typeof e.message === 'string') ? e.message : String(e); });
};
const listeners = new Map();
let nextId = 1;
const event = Object.freeze({
  listen(name, cb) {
    const id = nextId++;
    listeners.set(id, { name: String(name), cb });
    return Promise.resolve(() => { listeners.delete(id); });
  },
  _emit(name, payload) {
    for (const l of [...listeners.values()]) {
      if (l.name !== name) continue;
      try { l.cb({ event: name, payload }); } catch (e) { console.error(e); }
    }
  },
});
const op = (name) => (args) => invoke('shell:' + name, args || {});
const win = Object.freeze({
  minimize: op('window.minimize'),
  toggleMaximize: op('window.toggle_maximize'),
  close: op('window.close'),
  isMaximized: op('window.is_maximized'),
  startDragging: op('window.start_dragging'),
});
const webview = Object.freeze({ setZoom: (factor) => invoke('shell:webview.set_zoom', { factor: Number(factor) }) });
const text = (v) => (v === undefined || v === null ? '' : String(v));
const box = (name) => (message, o) => {
  o = typeof o === 'string' ? { title: o } : (o || {});
  const args = { message: text(message), kind: text(o.kind || 'info') };
  if (o.title !== undefined) args.title = text(o.title);
  return invoke('shell:dialog.' + name, args);
};
const files = (name) => (o) => {
  o = o || {};
  const filters = (o.filters || []).map((f) => text(f.name).replace(/[|;]/g, ' ') + '|' +
    (f.extensions || []).map((e) => text(e).replace(/[|;,]/g, '')).join(',')).join(';');
  return invoke('shell:dialog.' + name, { directory: !!o.directory, multiple: !!o.multiple,
    title: text(o.title), defaultPath: text(o.defaultPath), filters });
};
const dialog = Object.freeze({ message: box('message'), ask: box('ask'), confirm: box('confirm'),
  open: files('open'), save: files('save') });
const shell = { invoke, event, window: win, webview };
)JS";

// The dialogs, and the page's alert and confirm through them, where the host has dialogs.
constexpr std::string_view shell_dialogs = R"JS(
shell.dialog = dialog;
window.alert = (m) => { dialog.message(m).catch(() => {}); };
window.confirm = (m) => dialog.confirm(m);
)JS";

// The shell object made unchangeable on the window, and dragging the frameless window by the
// page's drag regions.
constexpr std::string_view shell_install = R"JS(
Object.defineProperty(window, '__QUORVEL__', { value: Object.freeze(shell), writable: false, configurable: false });
const interactive = 'button,a,input,select,textarea,label,summary,[role=button],[role=link],' +
  '[role=menuitem],[role=tab],[role=checkbox],[role=radio],[role=switch],[role=option]';
document.addEventListener('mousedown', (e) => {
  const t = e.target;
  if (e.button !== 0 || !(t instanceof Element) || !t.hasAttribute('data-quorvel-drag-region') ||
      t.closest(interactive)) return;
  e.preventDefault();
  if (e.detail === 2) win.toggleMaximize().catch(() => {});
  else win.startDragging().catch(() => {});
}, true);
})();
)JS";

// Only the top frame of our own page ("scheme://host") gets the shell object: the page's location
// gives the scheme as "scheme:" and the host apart.
void append_origin_guard(std::string& s, std::string_view origin) {
  const std::size_t sep = origin.find("://");
  const std::string_view protocol = origin.substr(0, sep == std::string_view::npos ? 0 : sep + 1);
  const std::string_view host =
      sep == std::string_view::npos ? std::string_view{} : origin.substr(sep + 3);
  s += "if (window.top !== window || location.protocol !== ";
  base::json::append_escaped(s, protocol);
  s += " || location.host !== ";
  base::json::append_escaped(s, host);
  s += ") return;\n";
}

// A byte body: every element a whole number 0 to 255, or the body is empty.
bool read_bytes(base::json::Tokenizer& tok, std::vector<std::uint8_t>& out) {
  if (!tok.begin_array()) return false;
  bool first = true;
  bool valid = true;
  for (;;) {
    const int r = tok.next_element(first);
    if (r < 0) return false;
    if (r == 0) break;
    base::json::Number n;
    if (tok.peek() != base::json::Peek::number) {
      if (!tok.skip_value()) return false;
      valid = false;
      continue;
    }
    if (!tok.read_number(n)) return false;
    if (n.cls != base::json::Number::Class::u64 || n.u > 255) valid = false;
    if (valid) out.push_back(static_cast<std::uint8_t>(n.u));
  }
  if (!valid) out.clear();
  return true;
}

// One member of a call: the ones the host reads, the others skipped.
bool read_member(base::json::Tokenizer& tok, std::string_view key, PageMessage& m) {
  using base::json::Peek;
  const Peek next = tok.peek();
  if (key == "token" && next == Peek::string) return tok.read_string(m.token);
  if (key == "cmd" && next == Peek::string) return tok.read_string(m.cmd);
  if (key == "call" && next == Peek::number) {
    base::json::Number n;
    if (!tok.read_number(n)) return false;
    m.call = n.as_f64();
    return true;
  }
  if (key == "args") {
    const std::size_t start = tok.offset();
    if (!tok.skip_value()) return false;
    m.args_json = std::string(tok.text().substr(start, tok.offset() - start));
    return true;
  }
  if (key == "bytes" && next == Peek::array) {
    std::vector<std::uint8_t> bytes;
    if (!read_bytes(tok, bytes)) return false;
    m.bytes = std::move(bytes);
    return true;
  }
  return tok.skip_value();
}

}  // namespace

std::optional<PageMessage> read_page_message(std::string_view json) {
  base::json::Tokenizer tok(json);
  if (tok.peek() != base::json::Peek::object || !tok.begin_object()) return std::nullopt;
  PageMessage m;
  bool first = true;
  std::string key;
  for (;;) {
    const int r = tok.next_key(first, key);
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    if (!read_member(tok, key, m)) return std::nullopt;
  }
  if (!tok.finish()) return std::nullopt;
  return m;
}

std::string page_bridge_script(std::string_view token, bool dialogs, std::string_view origin,
                               BridgeTransport transport) {
  std::string s;
  s += "(() => {\n'use strict';\n";
  append_origin_guard(s, origin);
  s += transport == BridgeTransport::WebKit ? webkit_post : webview2_post;
  s += "const token = ";
  base::json::append_escaped(s, token);
  s += ";\n";
  s += shell_object;
  if (dialogs) s += shell_dialogs;
  s += shell_install;
  return s;
}

}  // namespace quorvel::studio::shell
