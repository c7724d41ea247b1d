// A small VST 2.4 test effect: stereo gain with three parameters, optional program chunks and an
// optional editor, and vendor-specific requests that make it automate a parameter from its own
// thread or from another one.
//
// Parameters: 0 "Gain" (label "dB", the output is input × 2 × value), 1 "Mix", 2 unnamed.
// Vendor-specific (effVendorSpecific, 50): index 1 automates parameter `value` to `opt` from a
// new thread (joined before returning); index 2 does the same on the calling thread.
// Editor: rectangle 300 × 200; the first idle asks the host for 320 × 240 (audioMasterSizeWindow).
// index 3 answers how many times a dispatcher call began while another thread was inside one
// (of any effect of this library), the way effects that keep process-wide state are hurt.
// Chunk: "QV2FX" followed by the three values as text.
// QV2_THROW: throws a C++ exception from the call named by qv2_throw_at ("mains-off": the
// dispatcher's switch-off, "process": processReplacing; "" for none).
// QV2_OWN_DISPLAY=1 (Linux): its editor sets itself up on an X connection of its own when it is
// asked its size, and uses the connection without looking whether it got one, as some editors do:
// a refused connection ends the process there. It records the screen's width and how many
// top-level windows are titled as its host's editor window ("Qv2 Params: ...").
// QV2_EDITOR_HEAP_FAULT=1: closing its editor frees one block twice, a heap fault of its own that
// the C library finds inside that call and ends the process with (SIGABRT).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "quorvel/rack/vst2.hpp"

#ifndef _WIN32
// Last: Xlib's macros (None, Bool, Status) would change the names of the headers above.
#include <X11/Xlib.h>
#endif

using namespace quorvel::rack::vst2;

#ifndef QV2_CHUNKS
#define QV2_CHUNKS 0
#endif
#ifndef QV2_EDITOR
#define QV2_EDITOR 0
#endif
#ifndef QV2_THROW
#define QV2_THROW 0
#endif

namespace {

char throw_point[32] = "";
std::atomic<bool> throw_chosen{false};

void maybe_throw(const char* point) {
  if (QV2_THROW && throw_chosen.load() && std::strcmp(throw_point, point) == 0)
    throw std::runtime_error(std::string("qv2: ") + point);
}

void rec(const std::string& line) {
  char path[1024];
#ifdef _WIN32
  DWORD n = GetEnvironmentVariableA("QVT_CALL_LOG", path, sizeof path);
  if (n == 0 || n >= sizeof path) return;
#else
  const char* p = std::getenv("QVT_CALL_LOG");
  if (!p || !*p) return;
  std::snprintf(path, sizeof path, "%s", p);
#endif
  if (FILE* f = std::fopen(path, "a")) {
    std::fputs(line.c_str(), f);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

constexpr int param_count = 3;

// QV2_EDITOR_FAIL=1: every editor call of the effect fails (effEditOpen and effEditGetRect answer
// 0, the rectangle has no size, its size request has none either).
bool editor_fails() {
  const char* v = std::getenv("QV2_EDITOR_FAIL");
  return v && *v == '1';
}

// QV2_EDITOR_HEAP_FAULT=1: the block freed twice.
void heap_fault_if_asked() {
  const char* v = std::getenv("QV2_EDITOR_HEAP_FAULT");
  if (!v || *v != '1') return;
  void* volatile block = std::malloc(24);
  std::free(block);
  std::free(block);
}

#ifndef _WIN32
// The top-level windows whose title begins with the effect's name and ": ".
int host_windows(Display* d) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return 0;
  const std::string prefix = std::string(QV2_NAME) + ": ";
  int found = 0;
  for (unsigned i = 0; i < n; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (std::strncmp(name, prefix.c_str(), prefix.size()) == 0) ++found;
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}
#endif

// QV2_OWN_DISPLAY=1: the editor's set-up on a connection of its own, opened and closed again.
void set_up_on_own_display() {
#ifndef _WIN32
  const char* v = std::getenv("QV2_OWN_DISPLAY");
  if (!v || *v != '1') return;
  Display* d = XOpenDisplay(nullptr);
  const int width = DisplayWidth(d, DefaultScreen(d));  // unchecked
  rec("own display " + std::to_string(width) + " host windows " + std::to_string(host_windows(d)));
  XCloseDisplay(d);
#endif
}

// Threads inside a dispatcher call, and the calls that began while another thread was inside.
std::atomic<int> inside{0};
std::atomic<int> overlaps{0};
// In static TLS: the leak checker of the sanitizer builds walks the dynamic TLS blocks at exit,
// those of libraries unloaded before then too, and faults on them.
[[gnu::tls_model("initial-exec")]] thread_local int depth = 0;

class Entered {
 public:
  Entered() {
    if (depth++ == 0 && inside.fetch_add(1) > 0) overlaps.fetch_add(1);
  }
  ~Entered() {
    if (--depth == 0) inside.fetch_sub(1);
  }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
};

struct Effect {
  AEffect e;
  HostCallback host;
  std::atomic<float> params[param_count];
  std::string chunk;
  ERect rect{0, 0, 200, 300};
  int idles = 0;
};

Effect* self(AEffect* e) {
  return static_cast<Effect*>(e->object);
}

std::intptr_t call_host(Effect* fx, std::int32_t opcode, std::int32_t index, std::intptr_t value,
                        void* ptr, float opt) {
  return fx->host ? fx->host(&fx->e, opcode, index, value, ptr, opt) : 0;
}

void copy_text(void* ptr, const char* text) {
  if (ptr) std::snprintf(static_cast<char*>(ptr), 64, "%s", text);
}

void set_parameter(AEffect* e, std::int32_t index, float value) {
  Effect* fx = self(e);
  if (index < 0 || index >= param_count) return;
  fx->params[index].store(value);
  rec("setParameter " + std::to_string(index) + " " + std::to_string(value));
  // Like many effects, it reports every change it takes as automation, also the host's own.
  call_host(fx, audioMasterAutomate, index, 0, nullptr, value);
}

float get_parameter(AEffect* e, std::int32_t index) {
  if (index < 0 || index >= param_count) return 0.0f;
  return self(e)->params[index].load();
}

void process_replacing(AEffect* e, float** in, float** out, std::int32_t frames) {
  maybe_throw("process");
  float gain = self(e)->params[0].load() * 2.0f;
  for (int c = 0; c < 2; ++c)
    for (std::int32_t k = 0; k < frames; ++k) out[c][k] = in[c][k] * gain;
}

void automate(Effect* fx, std::int32_t index, float value) {
  call_host(fx, audioMasterBeginEdit, index, 0, nullptr, 0.0f);
  call_host(fx, audioMasterAutomate, index, 0, nullptr, value);
  call_host(fx, audioMasterEndEdit, index, 0, nullptr, 0.0f);
}

// The calls answered from the effect's own texts and numbers (and the editor's idle call),
// before the call is recorded; nullopt for every other call.
std::optional<std::intptr_t> answer_query(Effect* fx, std::int32_t op, std::int32_t index,
                                          void* ptr) {
  switch (op) {
    case effGetParamName:
      copy_text(ptr, index == 0 ? "Gain" : index == 1 ? " Mix " : "");
      return 0;
    case effGetParamLabel:
      copy_text(ptr, index == 0 ? "dB" : "");
      return 0;
    case effGetParamDisplay: {
      char text[32];
      std::snprintf(text, sizeof text, "%.2f",
                    index >= 0 && index < param_count ? fx->params[index].load() * 2.0f : 0.0f);
      copy_text(ptr, text);
      return 0;
    }
    case effGetEffectName:
      copy_text(ptr, QV2_NAME);
      return 1;
    case effGetVendorString:
      copy_text(ptr, "Quorvel Tests");
      return 1;
    case effGetProductString:
      copy_text(ptr, "Qv2 Product");
      return 1;
    case effGetVendorVersion:
      return 1200;
    case effGetVstVersion:
      return 2400;
    case effEditIdle:
      rec("dispatch 19");
      // A failing editor asks for a size no window can have.
      if (fx->idles++ == 0)
        rec("sizeWindow -> " +
            std::to_string(call_host(fx, audioMasterSizeWindow, editor_fails() ? -10 : 320,
                                     editor_fails() ? -20 : 240, nullptr, 0.0f)));
      return 0;
    default:
      return std::nullopt;
  }
}

std::intptr_t dispatcher(AEffect* e, std::int32_t op, std::int32_t index, std::intptr_t value,
                         void* ptr, float opt) {
  if (op == effVendorSpecific && index == 3) return overlaps.load();
  if (op == effMainsChanged && value == 0) maybe_throw("mains-off");
  Entered entered;
  Effect* fx = self(e);
  if (const std::optional<std::intptr_t> answer = answer_query(fx, op, index, ptr)) return *answer;
  rec("dispatch " + std::to_string(op) + " " + std::to_string(index) + " " + std::to_string(value) +
      (op == effSetSampleRate ? " " + std::to_string(opt) : "") +
      (op == effEditOpen ? (ptr ? " window" : " null") : ""));
  switch (op) {
    case effOpen:
      rec("host version " + std::to_string(call_host(fx, audioMasterVersion, 0, 0, nullptr, 0)));
      return 0;
    case effClose:
      delete fx;
      return 1;
    case effEditGetRect:
      if (!QV2_EDITOR || !ptr) return 0;
      set_up_on_own_display();
      if (editor_fails()) {
        // Fails, and hands out a rectangle of no size anyway.
        static ERect bad{0, 0, -5, -7};
        *static_cast<ERect**>(ptr) = &bad;
        return 0;
      }
      *static_cast<ERect**>(ptr) = &fx->rect;
      return 1;
    case effEditOpen:
      return QV2_EDITOR && !editor_fails() ? 1 : 0;
    case effEditClose:
      heap_fault_if_asked();
      return 0;
    case effGetChunk: {
      // Long enough that calls from two threads at once would meet inside.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (!QV2_CHUNKS || !ptr) return 0;
      char text[96];
      std::snprintf(text, sizeof text, "QV2FX %.6f %.6f %.6f", fx->params[0].load(),
                    fx->params[1].load(), fx->params[2].load());
      fx->chunk = text;
      *static_cast<void**>(ptr) = fx->chunk.data();
      return static_cast<std::intptr_t>(fx->chunk.size());
    }
    case effSetChunk: {
      if (!QV2_CHUNKS || !ptr || value <= 0) return 0;
      std::string text(static_cast<const char*>(ptr), static_cast<std::size_t>(value));
      float v[param_count];
      if (std::sscanf(text.c_str(), "QV2FX %f %f %f", &v[0], &v[1], &v[2]) != 3) return 0;
      for (int i = 0; i < param_count; ++i) set_parameter(e, i, v[i]);
      return 1;
    }
    case effVendorSpecific:
      if (index == 1) {
        std::thread t([fx, value, opt] { automate(fx, static_cast<std::int32_t>(value), opt); });
        t.join();
        return 1;
      }
      if (index == 2) {
        automate(fx, static_cast<std::int32_t>(value), opt);
        return 1;
      }
      return 0;
    default:
      return 0;
  }
}

}  // namespace

#ifdef _WIN32
extern "C" __declspec(dllexport) int qv2_throw_at(const char* point)
#else
extern "C" __attribute__((visibility("default"))) int qv2_throw_at(const char* point)
#endif
{
  throw_chosen.store(false);
  std::snprintf(throw_point, sizeof throw_point, "%s", point ? point : "");
  throw_chosen.store(throw_point[0] != 0);
  return 1;
}

extern "C" void* qv2_create(void* host) {
  auto* fx = new Effect{};
  std::memset(&fx->e, 0, sizeof fx->e);
  fx->host = reinterpret_cast<HostCallback>(host);
  fx->e.magic = magic;
  fx->e.dispatcher = &dispatcher;
  fx->e.setParameter = &set_parameter;
  fx->e.getParameter = &get_parameter;
  fx->e.numPrograms = 1;
  fx->e.numParams = param_count;
  fx->e.numInputs = 2;
  fx->e.numOutputs = 2;
  fx->e.flags = flag_can_replacing | (QV2_CHUNKS ? flag_program_chunks : 0) |
                (QV2_EDITOR ? flag_has_editor : 0);
  fx->e.initialDelay = 64;
  fx->e.object = fx;
  fx->e.uniqueID = QV2_UNIQUE_ID;
  fx->e.version = 1;
  fx->e.processReplacing = &process_replacing;
  fx->params[0].store(0.5f);
  fx->params[1].store(0.25f);
  fx->params[2].store(0.0f);
  rec("entry");
  return &fx->e;
}
