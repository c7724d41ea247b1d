// The routing seam over Windows: the endpoint's audio session manager and its sessions, the
// process image query, and the audio policy configuration class through Windows Runtime
// activation. RoGetActivationFactory and the HSTRING functions are taken from combase.dll at run
// time, so the program also starts on systems without them. Each method is one system call (or
// the few a call needs around it).
#include <windows.h>

#include <audiopolicy.h>
#include <mmdeviceapi.h>

#include <cstddef>
#include <mutex>

#include "native/apps_seam.hpp"
#include "native/com_util_win32.hpp"
#include "native/seam_util.hpp"

namespace quorvel::engine::native {
namespace {

// --- Windows Runtime strings and activation, loaded from combase.dll ---------------------------

using HString = void*;  // HSTRING
using RoGetActivationFactoryFn = HRESULT(WINAPI*)(HString, REFIID, void**);
using WindowsCreateStringFn = HRESULT(WINAPI*)(const wchar_t*, UINT32, HString*);
using WindowsDeleteStringFn = HRESULT(WINAPI*)(HString);
using WindowsGetStringRawBufferFn = const wchar_t*(WINAPI*)(HString, UINT32*);

// Entry points taken from combase.dll; a pointer stays null when the library or that export is
// absent. HStr and the factory call use them unchecked, so ready() has to be true before either is
// used.
struct Runtime {
  RoGetActivationFactoryFn get_factory = nullptr;
  WindowsCreateStringFn create_string = nullptr;
  WindowsDeleteStringFn delete_string = nullptr;
  WindowsGetStringRawBufferFn raw_buffer = nullptr;
  bool ready() const {
    return get_factory != nullptr && create_string != nullptr && delete_string != nullptr &&
           raw_buffer != nullptr;
  }
};

// Nothing checks F against the export, so the alias passed in must match the real signature and
// calling convention. A missing export gives null.
template <class F>
F proc(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Loads once, on first use, and the static's initialization is thread-safe. A failed load is
// remembered as well: later calls get the same null pointers and do not retry.
const Runtime& runtime() {
  static const Runtime r = [] {
    Runtime out;
    // The flag limits the search to the system directory, so a combase.dll beside the program or
    // in the current directory is not picked up.
    HMODULE combase = LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (combase == nullptr) return out;  // kept loaded for the life of the process
    out.get_factory = proc<RoGetActivationFactoryFn>(combase, "RoGetActivationFactory");
    out.create_string = proc<WindowsCreateStringFn>(combase, "WindowsCreateString");
    out.delete_string = proc<WindowsDeleteStringFn>(combase, "WindowsDeleteString");
    out.raw_buffer = proc<WindowsGetStringRawBufferFn>(combase, "WindowsGetStringRawBuffer");
    return out;
  }();
  return r;
}

// An owned HSTRING (null is the empty string).
class HStr {
 public:
  HStr() = default;
  HStr(const HStr&) = delete;
  HStr& operator=(const HStr&) = delete;
  ~HStr() {
    // A non-null handle can only have come from calls made after the ready() check, so
    // delete_string is loaded here.
    if (h_ != nullptr) runtime().delete_string(h_);
  }
  // Use on an empty holder only: the handle is overwritten without being freed, so a second assign
  // would leak the first string. The pointer cast keeps the text intact because wchar_t is a
  // 16-bit unit on Windows.
  HRESULT assign(std::u16string_view text) {
    return runtime().create_string(reinterpret_cast<const wchar_t*>(text.data()),
                                   static_cast<UINT32>(text.size()), &h_);
  }
  HString get() const { return h_; }
  // For calls that return a string through an out-parameter; like assign, it expects an empty
  // holder.
  HString* put() { return &h_; }
  // Copies the text, because the raw buffer belongs to the HSTRING and goes away with it. The
  // length comes from the call rather than a terminator, so embedded zeros survive.
  std::u16string text() const {
    if (h_ == nullptr) return {};
    UINT32 length = 0;
    const wchar_t* raw = runtime().raw_buffer(h_, &length);
    if (raw == nullptr) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(raw), length);
  }

 private:
  HString h_ = nullptr;
};

// The factory's method table, as far as we use it: IUnknown (0-2), IInspectable (3-5), methods
// we do not call, then set (25) and get (26).
struct PolicyVtbl {
  HRESULT(WINAPI* query_interface)(void*, REFIID, void**);
  ULONG(WINAPI* add_ref)(void*);
  ULONG(WINAPI* release)(void*);
  // Fills slots 3 to 24, that is 25 - 3 = 22 pointers, so that set lands on slot 25 and get on 26.
  void* unused[policy_set_slot - 3];
  HRESULT(WINAPI* set)(void*, UINT32 pid, INT32 flow, INT32 role, HString device);
  HRESULT(WINAPI* get)(void*, UINT32 pid, INT32 flow, INT32 role, HString* device);
};
// A shifted table would still compile but call some other method of the object, so both offsets
// are pinned at build time: slot 25 is byte 200 with 8-byte pointers.
static_assert(offsetof(PolicyVtbl, set) == policy_set_slot * sizeof(void*));
static_assert(offsetof(PolicyVtbl, get) == policy_get_slot * sizeof(void*));
// A COM object starts with the pointer to its method table, and each method takes the object
// itself as first argument.
struct PolicyObject {
  PolicyVtbl* vtbl;
};

class WinPolicy final : public PolicyConfigFactory {
 public:
  // Takes over the caller's reference, which the destructor releases. The pointer must not be
  // null, and copying is disabled because two owners would release the same reference twice.
  explicit WinPolicy(PolicyObject* p) : p_(p) {}
  WinPolicy(const WinPolicy&) = delete;
  WinPolicy& operator=(const WinPolicy&) = delete;
  ~WinPolicy() override { p_->vtbl->release(p_); }
  HResult set_persisted_default_audio_endpoint(std::uint32_t pid, std::int32_t flow,
                                               std::int32_t role,
                                               const std::u16string* device) override {
    // Stays null for a missing or empty device, and a null HSTRING is the empty string, so both
    // cases reach the system as the same request. The holder frees the string after the call
    // returns.
    HStr text;
    if (device != nullptr && !device->empty()) {
      HRESULT hr = text.assign(*device);
      if (FAILED(hr)) return hr;
    }
    return p_->vtbl->set(p_, pid, flow, role, text.get());
  }
  HResult get_persisted_default_audio_endpoint(std::uint32_t pid, std::int32_t flow,
                                               std::int32_t role, std::u16string& device) override {
    HStr text;
    HRESULT hr = p_->vtbl->get(p_, pid, flow, role, text.put());
    // The output is written on success alone; the holder frees the returned string on either path.
    if (SUCCEEDED(hr)) device = text.text();
    return hr;
  }

 private:
  PolicyObject* p_;
};

// --- sessions ---------------------------------------------------------------------------------

class WinControl2 final : public AudioSessionControl2 {
 public:
  explicit WinControl2(IAudioSessionControl2* p) : p_(p) {}
  // Passes the code through unchanged, because S_FALSE carries the answer "not system sounds" and
  // must not be folded into S_OK.
  HResult is_system_sounds_session() override { return p_->IsSystemSoundsSession(); }
  HResult get_state(std::int32_t& state) override {
    // Starting from a defined state means a failed GetState still writes a valid value, so the
    // result code, not the state, tells whether it worked.
    AudioSessionState s = AudioSessionStateInactive;
    HRESULT hr = p_->GetState(&s);
    state = static_cast<std::int32_t>(s);
    return hr;
  }
  HResult get_process_id(std::uint32_t& pid) override {
    DWORD id = 0;
    HRESULT hr = p_->GetProcessId(&id);
    pid = id;
    return hr;
  }

 private:
  Com<IAudioSessionControl2> p_;
};

class WinControl final : public AudioSessionControl {
 public:
  explicit WinControl(IAudioSessionControl* p) : p_(p) {}
  HResult query_control2(std::unique_ptr<AudioSessionControl2>& control) override {
    IAudioSessionControl2* c = nullptr;
    HRESULT hr = p_->QueryInterface(__uuidof(IAudioSessionControl2), reinterpret_cast<void**>(&c));
    // Tests the pointer rather than the code: a success without an object leaves the out-parameter
    // empty, which is how the seam reports that case. The enumerator and manager wrappers below
    // follow the same pattern.
    if (c != nullptr) control = std::make_unique<WinControl2>(c);
    return hr;
  }

 private:
  Com<IAudioSessionControl> p_;
};

class WinSessions final : public AudioSessionEnumerator {
 public:
  explicit WinSessions(IAudioSessionEnumerator* p) : p_(p) {}
  HResult get_count(std::int32_t& count) override {
    int n = 0;
    HRESULT hr = p_->GetCount(&n);
    count = n;
    return hr;
  }
  HResult get_session(std::int32_t index, std::unique_ptr<AudioSessionControl>& session) override {
    IAudioSessionControl* c = nullptr;
    HRESULT hr = p_->GetSession(index, &c);
    if (c != nullptr) session = std::make_unique<WinControl>(c);
    return hr;
  }

 private:
  Com<IAudioSessionEnumerator> p_;
};

class WinManager final : public AudioSessionManager {
 public:
  explicit WinManager(IAudioSessionManager2* p) : p_(p) {}
  HResult get_session_enumerator(std::unique_ptr<AudioSessionEnumerator>& sessions) override {
    IAudioSessionEnumerator* e = nullptr;
    HRESULT hr = p_->GetSessionEnumerator(&e);
    if (e != nullptr) sessions = std::make_unique<WinSessions>(e);
    return hr;
  }

 private:
  Com<IAudioSessionManager2> p_;
};

class WinAppsSystem final : public AppsSystem {
 public:
  HResult co_initialize_mta() override { return mta_enter(); }
  void co_uninitialize() override { mta_leave(); }

  // Goes from device enumerator to device to session manager. COM has to be initialized for the
  // calling thread first, which co_initialize_mta is there for.
  HResult activate_session_manager(const std::u16string& endpoint_id,
                                   std::unique_ptr<AudioSessionManager>& manager) override {
    Com<IMMDeviceEnumerator> enumerator;
    HRESULT hr =
        CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                         __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(enumerator.put()));
    // A success code with a null pointer becomes E_POINTER, since the next step dereferences it.
    // The last step needs no such mapping: it just leaves the manager empty.
    if (FAILED(hr) || !enumerator) return FAILED(hr) ? hr : E_POINTER;
    Com<IMMDevice> device;
    hr = enumerator->GetDevice(wide(endpoint_id), device.put());
    if (FAILED(hr) || !device) return FAILED(hr) ? hr : E_POINTER;
    IAudioSessionManager2* m = nullptr;
    hr = device->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr,
                          reinterpret_cast<void**>(&m));
    if (m != nullptr) manager = std::make_unique<WinManager>(m);
    return hr;
  }

  std::uint32_t current_process_id() override { return GetCurrentProcessId(); }

  bool query_full_image_name(std::uint32_t pid, std::u16string& path) override {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return false;
    wchar_t buffer[1024];
    // Going in, the size is the buffer's capacity; coming out, it is the length without the
    // terminator, which is what assign needs. A path that does not fit makes the query fail and
    // the method return false.
    DWORD size = 1024;
    const BOOL ok = QueryFullProcessImageNameW(process, 0, buffer, &size);
    // Closed before the result is tested, so the handle is released on both paths.
    CloseHandle(process);
    if (!ok) return false;
    path.assign(reinterpret_cast<const char16_t*>(buffer), size);
    return true;
  }

  HResult get_activation_factory(std::u16string_view class_id, const Guid& iid,
                                 std::unique_ptr<PolicyConfigFactory>& factory) override {
    const Runtime& rt = runtime();
    // Must come before the first HStr use, whose functions would otherwise be called through null
    // pointers on systems without these exports.
    if (!rt.ready()) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    HStr name;
    HRESULT hr = name.assign(class_id);
    if (FAILED(hr)) return hr;
    GUID id;
    id.Data1 = iid.data1;
    id.Data2 = iid.data2;
    id.Data3 = iid.data3;
    for (int i = 0; i < 8; ++i) id.Data4[i] = iid.data4[i];
    void* object = nullptr;
    // The object is later used through PolicyVtbl, so iid has to name an interface with set at
    // slot 25 and get at slot 26, as both policy_config_iid constants do. Another id would send
    // those calls to the wrong methods.
    hr = rt.get_factory(name.get(), id, &object);
    if (object != nullptr)
      factory = std::make_unique<WinPolicy>(static_cast<PolicyObject*>(object));
    return hr;
  }

  // The native:: qualifier is needed: inside the class the member's name hides the free function
  // with two parameters.
  OsError os_error(HResult code) override { return native::os_error(device_system(), code); }
};

}  // namespace

AppsSystem& apps_system() {
  static WinAppsSystem system;
  return system;
}

}  // namespace quorvel::engine::native
