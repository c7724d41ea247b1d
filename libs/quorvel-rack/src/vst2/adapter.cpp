// The VST2 adapter: probe, factory, plug-in object, editor view and host callback.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "quorvel/base/path_text.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/rack/module.hpp"
#include "quorvel/rack/text.hpp"
#include "quorvel/rack/vst2_adapter.hpp"

namespace quorvel::rack {

using namespace vst3;
using vst2::AEffect;

namespace {

// Per thread: the editors attached on this thread, in attach order.
struct OpenEditor {
  // The parent window given to attached(). The timer callback, the idle count and detach all find
  // the entry by it.
  window::Handle window;
  AEffect* effect;
  int idles = 0;  // effEditIdle calls made so far
};
// Being thread_local, the list needs no lock, but attach, idle timer and detach must run on the
// same thread: from another thread the entry would not be found.
thread_local std::vector<OpenEditor> open_editors;

// VST2 effects are written for a host that calls them from one main thread, and some keep
// process-wide state across a call (the C locale, switched and restored around number
// formatting). Every call outside the audio path therefore goes to the effects one at a time,
// process-wide; recursive, since an effect may call the host, and the host the effect, within it.
std::recursive_mutex& effect_calls() {
  static std::recursive_mutex m;
  return m;
}

// Per thread: set while the adapter calls setParameter on the host's behalf.
thread_local bool in_host_param_write = false;

// An effect may answer setParameter by calling audioMasterAutomate on the same thread. Without
// this mark the host's own value would come back to it as an edit; to_handler drops such calls
// while the mark is set.
class HostWrite {
 public:
  // The earlier value is saved rather than reset to false at the end, so when a nested write
  // finishes, the outer one is still marked.
  HostWrite() : previous_(in_host_param_write) { in_host_param_write = true; }
  ~HostWrite() { in_host_param_write = previous_; }
  HostWrite(const HostWrite&) = delete;
  HostWrite& operator=(const HostWrite&) = delete;

 private:
  bool previous_;
};

// The mutex covers both strings, because an effect may ask for one of them while
// set_vst2_host_identity is replacing the pair.
struct HostIdentity {
  std::mutex mutex;
  std::string company = "VESKO DUO";
  std::string product = "VESKO DUO";
};
HostIdentity& identity() {
  static HostIdentity id;
  return id;
}

// A saved state is one of these two tags, a 32-bit count, then the payload: that many chunk bytes
// after QV2C, that many 4-byte float bit patterns after QV2P. Changing a tag or the layout makes
// states already saved unreadable.
constexpr std::string_view chunk_magic = "QV2C";
constexpr std::string_view params_magic = "QV2P";
constexpr std::size_t read_piece = 65536;

// Lowest byte first whatever the machine's own order: 0x00000102 is stored as 02 01 00 00. get_u32
// is the exact reverse.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Has no bounds check, so the caller must know that four bytes are readable at p.
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Copies text into a fixed 8-bit field: at most capacity - 1 bytes, cut before a character that
// does not fit whole, the rest zero.
void put_cstring(char* field, std::size_t capacity, std::string_view text) {
  // Clearing the whole field first also supplies the terminating zero. The capacity must be at
  // least 1, since capacity - 1 would wrap around at 0.
  std::memset(field, 0, capacity);
  const std::string_view kept = base::utf8_prefix(text, capacity - 1);
  std::memcpy(field, kept.data(), kept.size());
}

// Writes text as UTF-16 into a String128: at most 127 units, cut before a character that does
// not fit whole (never between the two units of a pair), then a zero unit.
void put_string128(TChar* field, std::string_view text) {
  // Units after the terminating zero keep their old contents, so a reader has to stop at the zero.
  const std::u16string units = base::utf8_to_utf16_lossy(base::utf16_prefix(text, 127));
  std::copy(units.begin(), units.end(), field);
  field[units.size()] = 0;
}

// Latin-1 codes equal the first 256 Unicode code points, so a byte from 0x80 up becomes exactly
// two UTF-8 bytes. 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Vst2Plugin::make stores the address of the plug-in's host_ in resvd1. Before that, for instance
// while the entry point is still running, there is no context, so callers must handle null.
Vst2HostContext* context_of(AEffect* effect) {
  if (!effect || effect->resvd1 == 0) return nullptr;
  return reinterpret_cast<Vst2HostContext*>(effect->resvd1);
}

// Automate, begin-edit and end-edit reach the handler only from outside the adapter's own
// parameter writes, and only when the handler's mutex is free at once.
template <class Call>
void to_handler(AEffect* effect, Call call) {
  Vst2HostContext* ctx = context_of(effect);
  if (!ctx || in_host_param_write) return;
  ComPtr<IComponentHandler> handler;
  {
    // Waiting here could stall whatever thread the effect calls from, the audio thread included. A
    // busy mutex costs one dropped notification instead.
    std::unique_lock lock(ctx->handler_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // The handler is called through this local reference after the mutex is released, so the call
    // may itself lead to setComponentHandler without a deadlock.
    handler = ctx->handler;
  }
  if (handler) call(handler.get());
}

// The callback passes the width in its index argument and the height in its value. An answer of 1
// means the request reached the frame, not that the frame agreed to the size.
std::intptr_t size_window(AEffect* effect, std::int32_t width, std::intptr_t height) {
  Vst2HostContext* ctx = context_of(effect);
  if (!ctx) return 0;
  IPlugView* view = nullptr;
  {
    // The view and frame mutexes are taken one after the other, never nested, and both are free
    // again before resizeView, which may call back into the view.
    std::lock_guard lock(ctx->view_mutex);
    if (ctx->view_present) view = ctx->view;
  }
  ComPtr<IPlugFrame> frame;
  {
    std::lock_guard lock(ctx->frame_mutex);
    frame = ctx->frame;
  }
  if (!view || !frame) return 0;
  ViewRect rect{0, 0, width, static_cast<std::int32_t>(height)};
  frame->resizeView(view, &rect);
  return 1;
}

// The effect's buffer must hold 64 bytes, and all of them are written: at most 63 of text, zeros
// after it.
void copy_identity_text(void* ptr, bool company) {
  if (!ptr) return;
  HostIdentity& id = identity();
  std::lock_guard lock(id.mutex);
  put_cstring(static_cast<char*>(ptr), 64, company ? id.company : id.product);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Free functions

std::uint64_t fnv1a_64(std::string_view bytes) {
  // 64-bit FNV-1a: xor first, then multiply, with unsigned wrap-around. The result becomes part of
  // class ids, so neither the constants nor the order of the two steps may change.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

// Layout: Q, V, 2, 0, then the unique id and the name's hash, both highest byte first. A unique id
// of 0x41424344 fills bytes 4 to 7 with 41 42 43 44. Hashing the name keeps apart effects that
// share a unique id but are named differently.
std::array<std::uint8_t, 16> vst2_class_id(std::int32_t unique_id, std::string_view name) {
  std::array<std::uint8_t, 16> id{'Q', 'V', '2', 0};
  auto u = static_cast<std::uint32_t>(unique_id);
  for (int i = 0; i < 4; ++i) id[4 + i] = static_cast<std::uint8_t>(u >> (8 * (3 - i)));
  std::uint64_t h = fnv1a_64(name);
  for (int i = 0; i < 8; ++i) id[8 + i] = static_cast<std::uint8_t>(h >> (8 * (7 - i)));
  return id;
}

// Applies to all effects in the process, but an effect that has already copied the old text keeps
// it until it asks again.
void set_vst2_host_identity(std::string company, std::string product) {
  HostIdentity& id = identity();
  std::lock_guard lock(id.mutex);
  id.company = std::move(company);
  id.product = std::move(product);
}

// Counts only the editors attached on the calling thread.
std::size_t vst2_open_editor_count() {
  return open_editors.size();
}

// The effect's fault cell: its hosting instance's, once shared; none for a probe's effect.
PluginFault* fault_of(AEffect* effect) {
  Vst2HostContext* ctx = context_of(effect);
  return ctx ? ctx->fault.get() : nullptr;
}

// What a dispatcher call is, in the effect's fault.
PluginCall call_of(std::int32_t opcode, std::intptr_t value) {
  // The value matters only for effMainsChanged, where one opcode means both on and off. Opcodes
  // without a case of their own, such as the name and vendor queries, are noted as parameter
  // calls.
  switch (opcode) {
    case vst2::effOpen:
      return PluginCall::create;
    case vst2::effClose:
      return PluginCall::terminate;
    case vst2::effMainsChanged:
      return value != 0 ? PluginCall::activate : PluginCall::deactivate;
    case vst2::effSetSampleRate:
    case vst2::effSetBlockSize:
      return PluginCall::activate;
    case vst2::effStartProcess:
    case vst2::effStopProcess:
      return PluginCall::processing;
    case vst2::effGetChunk:
    case vst2::effSetChunk:
      return PluginCall::state;
    case vst2::effEditGetRect:
    case vst2::effEditOpen:
    case vst2::effEditClose:
    case vst2::effEditIdle:
      return PluginCall::editor;
    default:
      return PluginCall::parameter;
  }
}

// Every call into the effect goes through the guard: whatever it throws stays here, the call
// answers 0 and the fault is noted in the effect's cell.
std::intptr_t guarded_dispatch(AEffect* effect, std::int32_t opcode, std::int32_t index,
                               std::intptr_t value, void* ptr, float opt) {
  // Neither takes the process-wide lock nor tests for null; vst2_call and Vst2Plugin::dispatch see
  // to that before they come here.
  return guarded_call_or(fault_of(effect), call_of(opcode, value), std::intptr_t{0}, [&] {
    return effect->dispatcher(effect, opcode, index, value, ptr, opt);
  });
}

std::intptr_t vst2_call(AEffect* effect, std::int32_t opcode, std::int32_t index,
                        std::intptr_t value, void* ptr, float opt) {
  // Callers rely on a null effect being answered with 0: the idle timer when it finds no entry,
  // and a view whose plug-in has already been terminated.
  if (!effect || !effect->dispatcher) return 0;
  // Held for the whole call, so a slow effect delays the calls to all other effects. A call made
  // from inside the effect's own callback re-enters on the same thread.
  std::lock_guard lock(effect_calls());
  return guarded_dispatch(effect, opcode, index, value, ptr, opt);
}

std::string vst2_string(AEffect* effect, std::int32_t opcode, std::int32_t index) {
  // The opcode carries no buffer size, so the effect alone decides how much it writes; hence the
  // generous room. Zeroing it first makes an effect that writes nothing read as an empty string.
  char buffer[512];
  std::memset(buffer, 0, sizeof buffer);
  vst2_call(effect, opcode, index, 0, buffer, 0.0f);
  std::size_t n = 0;
  while (n < sizeof buffer && buffer[n] != 0) ++n;
  std::string_view raw(buffer, n);
  // The choice is made for the whole string: a single invalid UTF-8 sequence makes all of it read
  // as Latin-1.
  return std::string(base::trim(base::is_valid_utf8(raw) ? std::string(raw) : latin1_to_utf8(raw)));
}

std::intptr_t vst2_host_callback(AEffect* effect, std::int32_t opcode, std::int32_t index,
                                 std::intptr_t value, void* ptr, float opt) {
  // The common guard: nothing thrown in here travels back into the effect.
  auto body = [&]() noexcept -> std::intptr_t {
    // Effects often call the host before the entry point has returned, when effect may be null or
    // resvd1 still 0. The cases below then answer with defaults, such as 48000 for the sample rate
    // and 512 for the block size.
    Vst2HostContext* ctx = context_of(effect);
    switch (opcode) {
      case vst2::audioMasterAutomate: {
        double v = std::clamp(static_cast<double>(opt), 0.0, 1.0);
        // A NaN passes through clamp unchanged, because both of its comparisons are false, so it
        // needs this test of its own.
        if (std::isnan(opt)) v = 0.0;
        to_handler(effect,
                   [&](IComponentHandler* h) { h->performEdit(static_cast<ParamID>(index), v); });
        return 0;
      }
      case vst2::audioMasterVersion:
        return vst2::version_2400;
      case vst2::audioMasterCurrentId:
        // A non-null ctx implies a non-null effect, which is why testing ctx is enough before the
        // dereference.
        return ctx ? effect->uniqueID : 0;
      case vst2::audioMasterNeedIdle:
        return 1;
      case vst2::audioMasterSizeWindow:
        return size_window(effect, index, value);
      case vst2::audioMasterGetSampleRate:
        // Rate and block size are read without a mutex, so an effect may ask from the audio
        // thread. The fraction of the rate is dropped.
        return ctx ? static_cast<std::intptr_t>(ctx->sample_rate.load()) : 48000;
      case vst2::audioMasterGetBlockSize:
        return ctx ? ctx->block_size.load() : 512;
      case vst2::audioMasterGetAutomationState:
        return 1;
      case vst2::audioMasterGetVendorString:
        copy_identity_text(ptr, true);
        return 1;
      case vst2::audioMasterGetProductString:
        copy_identity_text(ptr, false);
        return 1;
      case vst2::audioMasterGetVendorVersion:
        return 1;
      case vst2::audioMasterCanDo: {
        if (!ptr) return 0;
        std::string_view what(static_cast<const char*>(ptr));
        // Only the two abilities implemented here are confirmed: resizing through size_window and
        // idling through the editor timer. Any other question is answered with 0.
        return (what == "sizeWindow" || what == "supplyIdle") ? 1 : 0;
      }
      case vst2::audioMasterGetLanguage:
        return 1;
      case vst2::audioMasterUpdateDisplay:
        return 1;
      case vst2::audioMasterBeginEdit:
        to_handler(effect,
                   [&](IComponentHandler* h) { h->beginEdit(static_cast<ParamID>(index)); });
        return 0;
      case vst2::audioMasterEndEdit:
        to_handler(effect, [&](IComponentHandler* h) { h->endEdit(static_cast<ParamID>(index)); });
        return 0;
      default:
        return 0;
    }
  };
  return body();
}

void vst2_idle_timer(window::Handle window, std::uint32_t, std::uintptr_t, std::uint32_t) {
  AEffect* effect = nullptr;
  // When the window has no entry on this thread, effect stays null and the call below does
  // nothing.
  for (const OpenEditor& e : open_editors) {
    if (e.window == window) {
      effect = e.effect;
      break;
    }
  }
  // The list is not held while the effect runs: its idle may open or close editors.
  vst2_call(effect, vst2::effEditIdle, 0, 0, nullptr, 0.0f);
  // Searched afresh, because the idle call may have moved or erased entries. Counting after the
  // call means settle_before_close waits for idles that have finished, not merely begun.
  for (OpenEditor& e : open_editors)
    if (e.window == window) ++e.idles;
}

// The idle calls the editor attached to `window` on this thread has had; none left to wait for
// when it is not one of this thread's.
int idles_of(window::Handle window) {
  for (const OpenEditor& e : open_editors)
    if (e.window == window) return e.idles;
  return vst2_idles_before_close;
}

// Pumps the thread's messages until the editor attached to `window` has had its first idle calls
// (vst2_idles_before_close), for at most vst2_close_settle.
void settle_before_close(window::Handle window) {
  // The time limit keeps a timer that never fires from blocking the close. An editor that has
  // already had its idles returns at once, without pumping anything.
  const auto end = std::chrono::steady_clock::now() + vst2_close_settle;
  while (idles_of(window) < vst2_idles_before_close && std::chrono::steady_clock::now() < end) {
    window::wait_for_input(std::chrono::milliseconds(5));
    // The idles arrive only as timer messages, so the waiting thread has to dispatch them itself.
    // This can run other window code too, even another detach, so callers must have their own
    // state in order first.
    window::dispatch_pending();
  }
}

// Starts a throwaway effect just to read its name, vendor, version and abilities; createInstance
// later starts a fresh one through the same entry point. The lock is held throughout, so no locked
// call to another effect falls in between.
std::expected<IPluginFactory*, std::string> probe_vst2(void* entry_ptr,
                                                       const std::filesystem::path& path) {
  auto entry = reinterpret_cast<vst2::EntryPoint>(entry_ptr);
  std::lock_guard lock(effect_calls());
  // There is no instance yet and so no fault cell to write to: an entry point that throws simply
  // yields null.
  AEffect* effect =
      entry ? guarded_call_or(nullptr, PluginCall::module, static_cast<AEffect*>(nullptr),
                              [&] { return entry(&vst2_host_callback); })
            : nullptr;
  if (!effect) return std::unexpected(std::string(vst2_did_not_start));
  // Left without effClose, because with the wrong magic the structure's fields, the dispatcher
  // pointer among them, cannot be relied on.
  if (effect->magic != vst2::magic) return std::unexpected(std::string(vst2_not_vst2));

  auto dispatch = [&](std::int32_t op, std::int32_t index = 0, std::intptr_t value = 0,
                      void* ptr = nullptr) -> std::intptr_t {
    return vst2_call(effect, op, index, value, ptr, 0.0f);
  };
  dispatch(vst2::effOpen);
  // Read after effOpen, since an effect may set its flags there, and before effClose, after which
  // the structure may be gone.
  const std::int32_t flags = effect->flags;

  Vst2Factory::Info info;
  info.name = vst2_string(effect, vst2::effGetEffectName, 0);
  // The name falls back from effect name to product string to file stem. It also goes into the
  // class id, so changing this order would change the ids of effects that leave their name empty.
  if (info.name.empty()) info.name = vst2_string(effect, vst2::effGetProductString, 0);
  if (info.name.empty()) info.name = base::path_to_utf8_lossy(path.stem());
  info.vendor = vst2_string(effect, vst2::effGetVendorString, 0);
  std::intptr_t version = dispatch(vst2::effGetVendorVersion);
  if (version > 0) info.version = fmt::format("{}", version);
  // Evaluated while the effect is still open, because it reads the effect's fields.
  const bool can_run = (flags & vst2::flag_can_replacing) != 0 &&
                       effect->processReplacing != nullptr && effect->numOutputs > 0;
  info.is_synth = (flags & vst2::flag_is_synth) != 0;
  info.cid = vst2_class_id(effect->uniqueID, info.name);
  info.entry = entry;
  dispatch(vst2::effClose);  // the probe's effect is never used again

  // Tested only after the close, so an effect that is turned down has been shut down properly too.
  if (!can_run) return std::unexpected(std::string(vst2_old_api));
  return static_cast<IPluginFactory*>(Vst2Factory::make(std::move(info)));
}

// ---------------------------------------------------------------------------------------------
// Vst2Factory

Vst2Factory* Vst2Factory::make(Info info) {
  return new Vst2Factory(std::move(info));
}

void* Vst2Factory::find_interface(const void* iid) {
  if (FUnknown_iid.matches(iid) || IPluginFactory_iid.matches(iid) ||
      IPluginFactory2_iid.matches(iid))
    return static_cast<IPluginFactory2*>(this);
  return nullptr;
}

tresult Vst2Factory::getFactoryInfo(PFactoryInfo* info) noexcept {
  if (!info) return kInvalidArgument;
  std::memset(info, 0, sizeof *info);
  put_cstring(info->vendor, sizeof info->vendor, info_.vendor);
  return kResultOk;
}

// The factory offers exactly one class, so 0 is the only valid index.
tresult Vst2Factory::getClassInfo(std::int32_t index, PClassInfo* info) noexcept {
  if (index != 0 || !info) return kInvalidArgument;
  std::memset(info, 0, sizeof *info);
  std::memcpy(info->cid, info_.cid.data(), 16);
  info->cardinality = 0x7FFFFFFF;
  put_cstring(info->category, sizeof info->category, "Audio Module Class");
  put_cstring(info->name, sizeof info->name, info_.name);
  return kResultOk;
}

tresult Vst2Factory::getClassInfo2(std::int32_t index, PClassInfo2* info) noexcept {
  if (index != 0 || !info) return kInvalidArgument;
  std::memset(info, 0, sizeof *info);
  std::memcpy(info->cid, info_.cid.data(), 16);
  info->cardinality = 0x7FFFFFFF;
  put_cstring(info->category, sizeof info->category, "Audio Module Class");
  put_cstring(info->name, sizeof info->name, info_.name);
  info->classFlags = 0;
  put_cstring(info->subCategories, sizeof info->subCategories,
              info_.is_synth ? "Instrument|VST2" : "Fx|VST2");
  put_cstring(info->vendor, sizeof info->vendor, info_.vendor);
  put_cstring(info->version, sizeof info->version, info_.version);
  put_cstring(info->sdkVersion, sizeof info->sdkVersion, "VST 2.4");
  return kResultOk;
}

tresult Vst2Factory::createInstance(FIDString cid, FIDString iid, void** obj) noexcept {
  if (!cid || !obj) return kInvalidArgument;
  // A class id is 16 raw bytes that may contain zeros, so it is compared by length and not as a C
  // string.
  if (std::memcmp(cid, info_.cid.data(), 16) != 0) return kInvalidArgument;
  // Covers everything from the entry point through effOpen, so no locked call to another effect
  // can run in the middle of start-up. The calls below take the recursive lock again.
  std::lock_guard lock(effect_calls());
  AEffect* effect =
      info_.entry ? guarded_call_or(nullptr, PluginCall::create, static_cast<AEffect*>(nullptr),
                                    [&] { return info_.entry(&vst2_host_callback); })
                  : nullptr;
  if (!effect || effect->magic != vst2::magic) return kResultFalse;
  Vst2Plugin* plugin = Vst2Plugin::make(effect);
  tresult r = plugin->queryInterface(iid, obj);
  plugin->release();  // the caller holds the only reference, or none and the effect is closed
  return r;
}

// ---------------------------------------------------------------------------------------------
// Vst2Plugin

Vst2Plugin* Vst2Plugin::make(AEffect* effect) {
  auto* p = new Vst2Plugin(effect);
  // Must come before effOpen, during which effects already ask the host for rate, block size and
  // the like. The address stays valid as long as the plug-in object lives, since host_ is a member
  // of it.
  effect->resvd1 = reinterpret_cast<std::intptr_t>(&p->host_);
  p->dispatch(vst2::effOpen, 0, 0, nullptr, 0.0f);
  return p;
}

Vst2Plugin::~Vst2Plugin() {
  // The effect goes first, while the host context is still complete, because closing it can
  // trigger callbacks that use the handler and the frame.
  end_effect();
  // Declared outside the locked blocks so that the references are dropped after the mutexes are
  // free; a release may run code of the host.
  ComPtr<IComponentHandler> handler;
  ComPtr<IPlugFrame> frame;
  {
    std::lock_guard lock(host_.handler_mutex);
    handler = std::move(host_.handler);
  }
  {
    std::lock_guard lock(host_.frame_mutex);
    frame = std::move(host_.frame);
  }
}

void* Vst2Plugin::find_interface(const void* iid) {
  // Each interface is a separate base at its own offset, so the cast decides which address the
  // caller gets. FUnknown is answered through IComponent, giving the object one fixed identity
  // pointer.
  if (FUnknown_iid.matches(iid) || IPluginBase_iid.matches(iid) || IComponent_iid.matches(iid))
    return static_cast<IComponent*>(this);
  if (IAudioProcessor_iid.matches(iid)) return static_cast<IAudioProcessor*>(this);
  if (IEditController_iid.matches(iid)) return static_cast<IEditController*>(this);
  if (host_iid.matches(iid)) return this;  // the hosting instance shares its fault cell
  return nullptr;
}

std::intptr_t Vst2Plugin::dispatch(std::int32_t opcode, std::int32_t index, std::intptr_t value,
                                   void* ptr, float opt) {
  // Processing starts and stops on the audio thread, which never waits for the lock.
  if (opcode == vst2::effStartProcess || opcode == vst2::effStopProcess)
    return effect_ && effect_->dispatcher
               ? guarded_dispatch(effect_, opcode, index, value, ptr, opt)
               : 0;
  // May wait for a call into some other effect to finish, so these opcodes do not belong on the
  // audio thread.
  return vst2_call(effect_, opcode, index, value, ptr, opt);
}

bool Vst2Plugin::has_param(ParamID id) const {
  // The sign is tested first, because a negative count would turn into a huge unsigned bound: -1
  // becomes 4294967295 and would let nearly any id through.
  return effect_ && effect_->numParams > 0 && id < static_cast<ParamID>(effect_->numParams);
}

// The index is handed on unchecked; callers keep it within numParams.
float Vst2Plugin::param(std::int32_t index) const {
  if (!effect_ || !effect_->getParameter) return 0.0f;
  return guarded_call_or(host_.fault.get(), PluginCall::parameter, 0.0f,
                         [&] { return effect_->getParameter(effect_, index); });
}

// process uses this as well, so it takes no lock. The index must already have been checked against
// numParams.
void Vst2Plugin::set_param_for_host(std::int32_t index, float value) {
  if (!effect_ || !effect_->setParameter) return;
  HostWrite mark;
  guarded_call(host_.fault.get(), PluginCall::parameter,
               [&] { effect_->setParameter(effect_, index, value); });
}

// Both terminate and the destructor come here; whichever is second finds effect_ null and does
// nothing. The order is editor, mains, then close, since each step still needs the effect open.
void Vst2Plugin::end_effect() {
  if (!effect_) return;
  // An editor still attached is closed before the effect goes (its timer and editor-list entry
  // would otherwise outlive the effect).
  Vst2View* view = nullptr;
  {
    std::lock_guard lock(host_.view_mutex);
    if (host_.view_present) view = static_cast<Vst2View*>(host_.view);
  }
  // Called with view_mutex released: detach pumps messages and calls the effect, which may ask for
  // a resize, and size_window locks that same non-recursive mutex.
  if (view) view->detach();
  mains_off();
  dispatch(vst2::effClose, 0, 0, nullptr, 0.0f);
  // Cleared last, because the steps above still reach the effect through it. From here on the
  // other methods take null to mean terminated.
  effect_ = nullptr;
}

tresult Vst2Plugin::initialize(FUnknown*) noexcept {
  // Nothing left to do: make has already sent effOpen.
  return kResultOk;
}

tresult Vst2Plugin::terminate() noexcept {
  end_effect();
  return kResultOk;
}

tresult Vst2Plugin::getControllerClassId(char*) noexcept {
  return kResultFalse;  // the controller is this same object
}

tresult Vst2Plugin::setIoMode(IoMode) noexcept {
  return kResultOk;
}

std::int32_t Vst2Plugin::getBusCount(MediaType type, BusDirection dir) noexcept {
  if (type != kAudio || !effect_) return 0;
  std::int32_t n = dir == kInput ? effect_->numInputs : effect_->numOutputs;
  // All channels of a direction form a single bus, however many there are.
  return n >= 1 ? 1 : 0;
}

tresult Vst2Plugin::getBusInfo(MediaType type, BusDirection dir, std::int32_t index,
                               BusInfo* bus) noexcept {
  if (type != kAudio || index != 0 || !bus) return kInvalidArgument;
  std::int32_t n = 0;
  if (effect_) n = dir == kInput ? effect_->numInputs : effect_->numOutputs;
  std::memset(bus, 0, sizeof *bus);
  bus->mediaType = kAudio;
  bus->direction = dir;
  // A bus never shows more than two channels. An effect with 6 outputs appears as stereo, and
  // process gives its channels 2 to 5 scratch buffers.
  bus->channelCount = std::min(std::max(n, 0), 2);
  put_string128(bus->name, dir == kInput ? "Input" : "Output");
  bus->busType = 0;
  bus->flags = 1;
  return kResultOk;
}

tresult Vst2Plugin::getRoutingInfo(RoutingInfo*, RoutingInfo*) noexcept {
  return kNotImplemented;
}

tresult Vst2Plugin::activateBus(MediaType, BusDirection, std::int32_t, TBool) noexcept {
  return kResultOk;
}

tresult Vst2Plugin::setActive(TBool state) noexcept {
  if (!effect_) return kResultFalse;
  if (state) {
    if (!effect_->dispatcher) return kResultOk;
    // Rate and block size go out before the mains are switched on, so the effect can prepare for
    // them when it resumes. Both come from the last setupProcessing, which therefore has to
    // precede activation to take effect.
    dispatch(vst2::effSetSampleRate, 0, 0, nullptr, static_cast<float>(host_.sample_rate.load()));
    dispatch(vst2::effSetBlockSize, 0, host_.block_size.load(), nullptr, 0.0f);
    if (!mains_on_) dispatch(vst2::effMainsChanged, 0, 1, nullptr, 0.0f);
    mains_on_ = true;
  } else {
    mains_off();
  }
  return kResultOk;
}

void Vst2Plugin::mains_off() {
  if (!mains_on_) return;
  // Cleared before the call, so a nested or repeated switch-off sends nothing. That also lets
  // end_effect follow setActive(false) without a second effMainsChanged.
  mains_on_ = false;
  dispatch(vst2::effMainsChanged, 0, 0, nullptr, 0.0f);
}

tresult Vst2Plugin::component_get_state(IBStream* stream) noexcept {
  if (!stream) return kInvalidArgument;
  if (!effect_) return kResultFalse;
  std::vector<std::uint8_t> out;
  if ((effect_->flags & vst2::flag_program_chunks) && effect_->dispatcher) {
    void* data = nullptr;
    // Index 0 asks for the whole bank, not just the current program. The effect keeps ownership of
    // the memory, so the bytes are copied before anything else is called.
    std::intptr_t n = dispatch(vst2::effGetChunk, 0, 0, &data, 0.0f);
    // A chunk must fit one stream write with its header.
    if (n > 0 && data && n <= std::numeric_limits<std::int32_t>::max() - 8) {
      out.assign(chunk_magic.begin(), chunk_magic.end());
      put_u32(out, static_cast<std::uint32_t>(n));
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      out.insert(out.end(), bytes, bytes + n);
    }
  }
  // Reached by effects without chunk support, and also when an effect that claims it returned
  // nothing or too much. The parameter values are saved instead: three parameters take 4 + 4 + 3 *
  // 4 = 20 bytes.
  if (out.empty()) {
    std::int32_t n = std::max(effect_->numParams, 0);
    out.assign(params_magic.begin(), params_magic.end());
    put_u32(out, static_cast<std::uint32_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
      float v = param(i);
      std::uint32_t bits;
      // Copying the bits keeps each value exact, with no rounding through text.
      std::memcpy(&bits, &v, 4);
      put_u32(out, bits);
    }
  }
  std::int32_t written = 0;
  tresult r = stream->write(out.data(), static_cast<std::int32_t>(out.size()), &written);
  // A short write counts as a failure, since a truncated state could not be restored.
  if (r != kResultOk || written < static_cast<std::int32_t>(out.size())) return kResultFalse;
  return kResultOk;
}

tresult Vst2Plugin::component_set_state(IBStream* stream) noexcept {
  if (!stream) return kInvalidArgument;
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> piece(read_piece);
  // The length of the stream is not known beforehand, so pieces are collected until a read fails
  // or returns nothing.
  for (;;) {
    std::int32_t got = 0;
    if (stream->read(piece.data(), static_cast<std::int32_t>(piece.size()), &got) != kResultOk ||
        got <= 0)
      break;
    // The min keeps the copy inside the piece even if the stream reports more bytes than it was
    // asked for.
    in.insert(in.end(), piece.begin(), piece.begin() + std::min<std::int32_t>(got, read_piece));
  }
  if (!effect_ || in.size() < 8) return kResultFalse;
  // Held in 64 bits so that 4 * n below cannot wrap. A count of 0x40000000 times 4 would be 0 in
  // 32 bits and would pass the size test with no data behind it.
  const std::uint64_t n = get_u32(in.data() + 4);
  // The parameters state of an effect without parameters is the bare 8-byte header: it is what
  // getState writes for such an effect, so it restores (as nothing) instead of being refused.
  if (in.size() == 8 && !(std::memcmp(in.data(), params_magic.data(), 4) == 0 && n == 0))
    return kResultFalse;
  // The size test above has ensured at least 8 bytes, so this cannot underflow. Extra bytes behind
  // the payload are tolerated.
  const std::uint64_t after = in.size() - 8;
  if (std::memcmp(in.data(), chunk_magic.data(), 4) == 0 && after >= n) {
    // The effect gets exactly the n payload bytes, without the header or trailing bytes. The copy
    // is gone when this returns, so the effect must not keep the pointer.
    std::vector<std::uint8_t> copy(in.begin() + 8, in.begin() + 8 + static_cast<std::ptrdiff_t>(n));
    dispatch(vst2::effSetChunk, 0, static_cast<std::intptr_t>(n), copy.data(), 0.0f);
    return kResultOk;
  }
  if (std::memcmp(in.data(), params_magic.data(), 4) == 0 && after >= 4 * n) {
    // State and effect may disagree on the number of parameters. With 10 saved and 8 present, the
    // last 2 are ignored; with 8 saved and 10 present, the last 2 keep their current values.
    const std::uint64_t count = std::min<std::uint64_t>(n, std::max(effect_->numParams, 0));
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint32_t bits = get_u32(in.data() + 8 + 4 * i);
      float v;
      std::memcpy(&v, &bits, 4);
      set_param_for_host(static_cast<std::int32_t>(i), v);
    }
    return kResultOk;
  }
  return kResultFalse;
}

tresult Vst2Plugin::setBusArrangements(SpeakerArrangement* inputs, std::int32_t numIns,
                                       SpeakerArrangement* outputs, std::int32_t numOuts) noexcept {
  // The effect is not reconfigured; the proposal is only compared with its channel counts. One
  // with 1 input and 2 outputs accepts mono in with stereo out, and refuses stereo in.
  std::int32_t d = effect_ ? std::min(std::max(effect_->numInputs, 0), 2) : 0;
  SpeakerArrangement o = (effect_ && effect_->numOutputs == 1) ? kSpeakerMono : kSpeakerStereo;
  if (d == 0 && numIns == 0)
    return (numOuts == 1 && outputs && outputs[0] == o) ? kResultOk : kResultFalse;
  SpeakerArrangement want_in = d == 1 ? kSpeakerMono : kSpeakerStereo;
  if (numIns == 1 && numOuts == 1 && inputs && outputs && inputs[0] == want_in && outputs[0] == o)
    return kResultOk;
  return kResultFalse;
}

tresult Vst2Plugin::getBusArrangement(BusDirection dir, std::int32_t index,
                                      SpeakerArrangement* arr) noexcept {
  if (index != 0 || !arr || !effect_) return kInvalidArgument;
  std::int32_t n = dir == kInput ? effect_->numInputs : effect_->numOutputs;
  // A direction without channels has no bus, in agreement with getBusCount.
  if (n < 1) return kInvalidArgument;
  *arr = n == 1 ? kSpeakerMono : kSpeakerStereo;
  return kResultOk;
}

tresult Vst2Plugin::canProcessSampleSize(std::int32_t size) noexcept {
  return size == kSample32 ? kResultOk : kNotImplemented;
}

std::uint32_t Vst2Plugin::getLatencySamples() noexcept {
  // A negative delay is reported as 0, because the cast to unsigned would make it enormous.
  if (!effect_ || effect_->initialDelay < 0) return 0;
  return static_cast<std::uint32_t>(effect_->initialDelay);
}

tresult Vst2Plugin::setupProcessing(ProcessSetup* setup) noexcept {
  if (!setup || !effect_) return kResultFalse;
  std::int32_t block = std::max(setup->maxSamplesPerBlock, 1);
  // Only stored here. The effect hears of the new values at the next setActive(true), or when it
  // asks through the host callback.
  host_.sample_rate.store(setup->sampleRate);
  host_.block_size.store(block);
  max_block_ = block;
  const std::int32_t ins = effect_->numInputs, outs = effect_->numOutputs;
  // All audio buffers are allocated here so that process does not have to. They follow the
  // effect's real channel counts, not the two channels a bus shows at most.
  in_buffers_.assign(static_cast<std::size_t>(std::max(ins, 0)),
                     std::vector<float>(static_cast<std::size_t>(block), 0.0f));
  out_buffers_.assign(static_cast<std::size_t>(std::max(outs, 0)),
                      std::vector<float>(static_cast<std::size_t>(block), 0.0f));
  // At least one slot even without channels, so that the effect still receives a real array
  // address instead of a possible null.
  in_ptrs_.assign(static_cast<std::size_t>(std::max(ins, 1)), nullptr);
  out_ptrs_.assign(static_cast<std::size_t>(std::max(outs, 1)), nullptr);
  return kResultOk;
}

tresult Vst2Plugin::setProcessing(TBool state) noexcept {
  if (effect_) dispatch(state ? vst2::effStartProcess : vst2::effStopProcess, 0, 0, nullptr, 0.0f);
  return kResultOk;
}

tresult Vst2Plugin::process(ProcessData* data) noexcept {
  if (!data || !effect_) return kResultFalse;

  if (IParameterChanges* changes = data->inputParameterChanges) {
    std::int32_t queues = changes->getParameterCount();
    for (std::int32_t q = 0; q < queues; ++q) {
      IParamValueQueue* queue = changes->getParameterData(q);
      if (!queue) continue;
      std::int32_t points = queue->getPointCount();
      if (points < 1) continue;
      std::int32_t offset = 0;
      ParamValue value = 0.0;
      // Only the last point of a queue is used and its offset is ignored, since setParameter has
      // no sample position. With points at samples 0, 64 and 500, the value from 500 holds for the
      // whole block.
      if (queue->getPoint(points - 1, &offset, &value) != kResultOk) continue;
      ParamID id = queue->getParameterId();
      if (has_param(id))
        set_param_for_host(static_cast<std::int32_t>(id), static_cast<float>(value));
    }
  }

  // Comes after the parameter changes on purpose: hosts may call with zero samples just to deliver
  // them.
  if (data->numSamples <= 0) return kResultOk;
  if (data->numOutputs <= 0 || !data->outputs) return kResultOk;
  if (!effect_->processReplacing) return kResultFalse;

  const std::int32_t ins = std::max(effect_->numInputs, 0);
  const std::int32_t outs = std::max(effect_->numOutputs, 0);
  // Buffers come from setupProcessing; without it (or when the effect changed its channel counts
  // since) there is nothing safe to hand to the effect.
  if (in_buffers_.size() < static_cast<std::size_t>(ins) ||
      out_buffers_.size() < static_cast<std::size_t>(outs) ||
      in_ptrs_.size() < static_cast<std::size_t>(std::max(ins, 1)) ||
      out_ptrs_.size() < static_cast<std::size_t>(std::max(outs, 1)))
    return kResultFalse;
  // The scratch buffers hold max_block_ samples per channel, so no more than that is processed in
  // one call.
  const std::int32_t frames = std::min(data->numSamples, max_block_);

  const AudioBusBuffers* in_bus =
      (data->numInputs >= 1 && data->inputs) ? &data->inputs[0] : nullptr;
  for (std::int32_t i = 0; i < ins; ++i) {
    // Inputs are copied rather than passed through, so an effect that writes into them leaves the
    // host's data alone, and a host may use the same memory for input and output. Channels the
    // host does not supply are silent: a mono bus feeds only channel 0 of a stereo effect.
    float* dst = in_buffers_[static_cast<std::size_t>(i)].data();
    const float* src = nullptr;
    if (in_bus && i < in_bus->numChannels && in_bus->channelBuffers32)
      src = in_bus->channelBuffers32[i];
    if (src)
      std::memcpy(dst, src, static_cast<std::size_t>(frames) * sizeof(float));
    else
      std::memset(dst, 0, static_cast<std::size_t>(frames) * sizeof(float));
    in_ptrs_[static_cast<std::size_t>(i)] = dst;
  }
  const AudioBusBuffers& out_bus = data->outputs[0];
  for (std::int32_t i = 0; i < outs; ++i) {
    float* host = nullptr;
    if (i < out_bus.numChannels && out_bus.channelBuffers32) host = out_bus.channelBuffers32[i];
    // The effect needs a writable buffer for each of its outputs. Whatever it writes for channels
    // the host did not provide stays in the scratch buffer and is dropped.
    out_ptrs_[static_cast<std::size_t>(i)] =
        host ? host : out_buffers_[static_cast<std::size_t>(i)].data();
  }
  if (!guarded_call(host_.fault.get(), PluginCall::process, [&] {
        effect_->processReplacing(effect_, in_ptrs_.data(), out_ptrs_.data(), frames);
      }))
    return kResultFalse;
  return kResultOk;
}

std::int32_t Vst2Plugin::getParameterCount() noexcept {
  if (!effect_ || effect_->numParams < 1) return 0;
  return effect_->numParams;
}

tresult Vst2Plugin::getParameterInfo(std::int32_t index, ParameterInfo* info) noexcept {
  if (index < 0 || !info || !has_param(static_cast<ParamID>(index))) return kInvalidArgument;
  std::memset(info, 0, sizeof *info);
  info->id = static_cast<ParamID>(index);
  std::string title = vst2_string(effect_, vst2::effGetParamName, index);
  // The fallback counts from 1, so index 0 is titled "Parameter 1".
  if (title.empty()) title = fmt::format("Parameter {}", index + 1);
  put_string128(info->title, title);
  put_string128(info->shortTitle, title);
  put_string128(info->units, vst2_string(effect_, vst2::effGetParamLabel, index));
  info->stepCount = 0;
  // VST2 has no query for a default, so the value at the time of this call is used.
  info->defaultNormalizedValue = param(index);
  info->unitId = 0;
  info->flags = kCanAutomate;
  return kResultOk;
}

tresult Vst2Plugin::getParamStringByValue(ParamID id, ParamValue value, TChar* string) noexcept {
  if (!string || !has_param(id)) return kInvalidArgument;
  auto index = static_cast<std::int32_t>(id);
  double current = param(index);
  std::string text;
  // An effect can only put its current value into words, and setting another just to read the text
  // would change the sound. Other values are shown as a percentage: 0.256 gives "26%". The
  // tolerance absorbs float rounding, as 0.1 stored as a float differs from 0.1 by about 1.5e-9.
  if (std::abs(current - value) < 1e-5) {
    std::string display = vst2_string(effect_, vst2::effGetParamDisplay, index);
    std::string label = vst2_string(effect_, vst2::effGetParamLabel, index);
    text = label.empty() ? display : fmt::format("{} {}", display, label);
  } else {
    text = fmt::format("{:.0f}%", value * 100.0);
  }
  put_string128(string, text);
  return kResultOk;
}

tresult Vst2Plugin::getParamValueByString(ParamID, TChar*, ParamValue*) noexcept {
  return kNotImplemented;
}

ParamValue Vst2Plugin::getParamNormalized(ParamID id) noexcept {
  if (!has_param(id) || !effect_->getParameter) return 0.0;
  return static_cast<double>(param(static_cast<std::int32_t>(id)));
}

tresult Vst2Plugin::setParamNormalized(ParamID id, ParamValue value) noexcept {
  if (!has_param(id)) return kInvalidArgument;
  // Marked as a host write, so an automate call the effect makes in response on this thread is not
  // sent back.
  set_param_for_host(static_cast<std::int32_t>(id), static_cast<float>(value));
  return kResultOk;
}

tresult Vst2Plugin::setComponentHandler(IComponentHandler* handler) noexcept {
  ComPtr<IComponentHandler> next = ComPtr<IComponentHandler>::share(handler);
  {
    std::lock_guard lock(host_.handler_mutex);
    std::swap(host_.handler, next);
  }
  return kResultOk;  // the previous handler is released here, outside the mutex
}

IPlugView* Vst2Plugin::createView(FIDString name) noexcept {
  if (!effect_ || !(effect_->flags & vst2::flag_has_editor)) return nullptr;
  // A null name is accepted as a request for the editor.
  if (name && std::strcmp(name, "editor") != 0) return nullptr;
  Vst2View* view = Vst2View::make(this);
  {
    std::lock_guard lock(host_.view_mutex);
    host_.view_present = true;
    // A plain pointer that holds no reference; the view's destructor clears it. A newer view takes
    // the place of an older one as the target of resize requests.
    host_.view = view;
  }
  return view;
}

// ---------------------------------------------------------------------------------------------
// Vst2View

Vst2View* Vst2View::make(Vst2Plugin* plugin) {
  return new Vst2View(plugin);
}

Vst2View::~Vst2View() {
  // An editor released without removed() is still closed here. This and the lines below go through
  // plugin_, so the plug-in object must outlive the view.
  detach();
  Vst2HostContext& host = plugin_->host_;
  std::lock_guard lock(host.view_mutex);
  // A later view of the same plug-in may be the current one by now.
  if (host.view == this) {
    host.view_present = false;
    host.view = nullptr;
  }
}

void* Vst2View::find_interface(const void* iid) {
  if (FUnknown_iid.matches(iid) || IPlugView_iid.matches(iid)) return static_cast<IPlugView*>(this);
  return nullptr;
}

tresult Vst2View::isPlatformTypeSupported(FIDString type) noexcept {
  return (type && type == vst2_editor_platform_type) ? kResultOk : kResultFalse;
}

tresult Vst2View::attached(void* parent, FIDString type) noexcept {
  if (!parent) return kInvalidArgument;
  // A parent of another kind would be taken for the effect's own kind of window.
  if (isPlatformTypeSupported(type) != kResultOk) return kResultFalse;
  // A second attach without removed would leave the first window's timer running.
  if (parent_) return kResultFalse;
  AEffect* effect = plugin_->effect_;
  if (!effect) return kResultFalse;
  vst2_call(effect, vst2::effEditOpen, 0, 0, parent, 0.0f);
  parent_ = parent;
  // Listed before the timer starts, so that the first tick already finds its effect.
  open_editors.push_back(OpenEditor{parent, effect});
  window::set_timer(parent, vst2_idle_timer_id, vst2_idle_interval_ms, &vst2_idle_timer);
  return kResultOk;
}

void Vst2View::detach() {
  if (!parent_) return;
  // Taken first: a detach from a message pumped below finds nothing to close.
  window::Handle parent = std::exchange(parent_, nullptr);
  // The timer and the list entry must both still exist here, as the awaited idles arrive through
  // them.
  settle_before_close(parent);
  window::kill_timer(parent, vst2_idle_timer_id);  // a failure is ignored
  // Removed before effEditClose, so a timer message dispatched during the close finds no entry and
  // does not idle an editor that is going away.
  std::erase_if(open_editors, [&](const OpenEditor& e) { return e.window == parent; });
  AEffect* effect = plugin_->effect_;
  vst2_call(effect, vst2::effEditClose, 0, 0, nullptr, 0.0f);
}

tresult Vst2View::removed() noexcept {
  detach();
  return kResultOk;
}

tresult Vst2View::getSize(ViewRect* size) noexcept {
  if (!size) return kInvalidArgument;
  AEffect* effect = plugin_->effect_;
  // The effect answers by pointing this at a rectangle of its own. If it leaves it null, or the
  // rectangle has no positive area, the size stays 480 by 320.
  vst2::ERect* rect = nullptr;
  vst2_call(effect, vst2::effEditGetRect, 0, 0, &rect, 0.0f);
  *size = ViewRect{0, 0, 480, 320};
  if (rect) {
    auto w = static_cast<std::int16_t>(rect->right - rect->left);
    auto h = static_cast<std::int16_t>(rect->bottom - rect->top);
    if (w > 0 && h > 0) *size = ViewRect{0, 0, w, h};
  }
  return kResultOk;
}

tresult Vst2View::setFrame(IPlugFrame* frame) noexcept {
  ComPtr<IPlugFrame> next = ComPtr<IPlugFrame>::share(frame);
  Vst2HostContext& host = plugin_->host_;
  {
    std::lock_guard lock(host.frame_mutex);
    // As in setComponentHandler, the previous frame is released when next goes out of scope, after
    // the mutex is free.
    std::swap(host.frame, next);
  }
  return kResultOk;
}

}  // namespace quorvel::rack
