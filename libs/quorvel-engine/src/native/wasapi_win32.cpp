// The device seam over Windows Core Audio (MMDevice and WASAPI), the kernel event objects, the
// performance counter, the multimedia class scheduler and the process times. Each method is one
// system call (or the few a call needs around it, such as freeing the system's memory).
#include <windows.h>
// initguid.h makes this translation unit define the GUIDs and property keys it uses.
#include <initguid.h>

#include <audioclient.h>
#include <avrt.h>
#include <endpointvolume.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
#include <oleauto.h>
#include <propvarutil.h>

#include <cstring>

#include "native/com_util_win32.hpp"
#include "native/device_seam.hpp"

namespace quorvel::engine::native {
namespace {

// Copies the caller's struct field by field and keeps no pointer into it, so the system's memory
// can be freed right afterwards.
WaveFormat from_system(const WAVEFORMATEX* f) {
  WaveFormat w;
  w.format_tag = f->wFormatTag;
  w.channels = f->nChannels;
  w.samples_per_sec = f->nSamplesPerSec;
  w.avg_bytes_per_sec = f->nAvgBytesPerSec;
  w.block_align = f->nBlockAlign;
  w.bits_per_sample = f->wBitsPerSample;
  w.cb_size = f->cbSize;
  // The extension holds 2 + 4 + 16 = 22 bytes after the basic header. Without both the tag and
  // that size, the memory behind the header may not belong to the format, so those fields keep
  // their `WaveFormat` defaults.
  if (f->wFormatTag == WAVE_FORMAT_EXTENSIBLE && f->cbSize >= 22) {
    const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f);
    w.valid_bits_per_sample = x->Samples.wValidBitsPerSample;
    w.channel_mask = x->dwChannelMask;
    w.sub_format.data1 = x->SubFormat.Data1;
    w.sub_format.data2 = x->SubFormat.Data2;
    w.sub_format.data3 = x->SubFormat.Data3;
    std::memcpy(w.sub_format.data4.data(), x->SubFormat.Data4, 8);
  }
  return w;
}

// Always builds the long struct, whatever the tag. Callers pass its address as a `WAVEFORMATEX*`,
// so their local copy has to live until the system call returns.
WAVEFORMATEXTENSIBLE to_system(const WaveFormat& w) {
  WAVEFORMATEXTENSIBLE x{};
  x.Format.wFormatTag = w.format_tag;
  x.Format.nChannels = w.channels;
  x.Format.nSamplesPerSec = w.samples_per_sec;
  x.Format.nAvgBytesPerSec = w.avg_bytes_per_sec;
  x.Format.nBlockAlign = w.block_align;
  x.Format.wBitsPerSample = w.bits_per_sample;
  // The size comes from the tag and `w.cb_size` is ignored: 22 makes the system read the
  // extension, while 0 makes it stop after the basic header, even though the fields below are
  // filled in either way.
  x.Format.cbSize = w.format_tag == WAVE_FORMAT_EXTENSIBLE ? 22 : 0;
  x.Samples.wValidBitsPerSample = w.valid_bits_per_sample;
  x.dwChannelMask = w.channel_mask;
  x.SubFormat.Data1 = w.sub_format.data1;
  x.SubFormat.Data2 = w.sub_format.data2;
  x.SubFormat.Data3 = w.sub_format.data3;
  std::memcpy(x.SubFormat.Data4, w.sub_format.data4.data(), 8);
  return x;
}

AUDCLNT_SHAREMODE share_mode(ShareMode mode) {
  return mode == ShareMode::Exclusive ? AUDCLNT_SHAREMODE_EXCLUSIVE : AUDCLNT_SHAREMODE_SHARED;
}

class WinEvent final : public Event {
 public:
  explicit WinEvent(HANDLE h) : h_(h) {}
  ~WinEvent() override { close(); }
  // False covers a timeout, a failed wait and an event that is already closed, so the caller
  // cannot tell them apart from the result alone.
  bool wait(std::uint32_t timeout_ms) override {
    return h_ != nullptr && WaitForSingleObject(h_, timeout_ms) == WAIT_OBJECT_0;
  }
  // Can be called repeatedly: after the first call the handle is null and the result is true. The
  // handle is forgotten even when `CloseHandle` fails, so the destructor does not try the same
  // value again.
  bool close() override {
    if (h_ == nullptr) return true;
    BOOL ok = CloseHandle(h_);
    h_ = nullptr;
    return ok != FALSE;
  }
  // Lends the handle without duplicating it; it is null after `close()`, and this object still
  // closes it.
  HANDLE handle() const { return h_; }

 private:
  HANDLE h_;
};

class WinCaptureClient final : public CaptureClient {
 public:
  explicit WinCaptureClient(IAudioCaptureClient* p) : p_(p) {}
  // As in the other getters here, the result goes through a zeroed local of the system's type and
  // is copied out whatever the code, so the caller's old value is overwritten even on failure.
  HResult get_next_packet_size(std::uint32_t& frames) override {
    UINT32 n = 0;
    HRESULT hr = p_->GetNextPacketSize(&n);
    frames = n;
    return hr;
  }
  // `data` points into the system's capture buffer, not at a copy, and must not be used after
  // `release_buffer`. An empty buffer is reported with a success code other than `S_OK`, so test
  // the exact code or `frames`. `qpc_position` is in 100 ns units, unlike the raw ticks of
  // `query_performance_counter`.
  HResult get_buffer(const std::uint8_t*& data, std::uint32_t& frames, std::uint32_t& flags,
                     std::uint64_t& device_position, std::uint64_t& qpc_position) override {
    BYTE* d = nullptr;
    UINT32 n = 0;
    DWORD f = 0;
    UINT64 dev = 0;
    UINT64 qpc = 0;
    HRESULT hr = p_->GetBuffer(&d, &n, &f, &dev, &qpc);
    data = d;
    frames = n;
    flags = f;
    device_position = dev;
    qpc_position = qpc;
    return hr;
  }
  HResult release_buffer(std::uint32_t frames) override { return p_->ReleaseBuffer(frames); }

 private:
  Com<IAudioCaptureClient> p_;
};

class WinRenderClient final : public RenderClient {
 public:
  explicit WinRenderClient(IAudioRenderClient* p) : p_(p) {}
  // On success `data` is room for `frames` frames in the system's buffer, to be filled before
  // `release_buffer` hands it over. The release may name fewer frames than were requested, but not
  // more.
  HResult get_buffer(std::uint32_t frames, std::uint8_t*& data) override {
    BYTE* d = nullptr;
    HRESULT hr = p_->GetBuffer(frames, &d);
    data = d;
    return hr;
  }
  HResult release_buffer(std::uint32_t frames, std::uint32_t flags) override {
    return p_->ReleaseBuffer(frames, flags);
  }

 private:
  Com<IAudioRenderClient> p_;
};

// Serves both client classes, since `IAudioClient3` derives from `IAudioClient`. The system
// allocates the format, so it is freed here in every case. After a failure, or a success without a
// format, `format` keeps what the caller passed in.
HResult mix_format_of(IAudioClient* client, std::optional<WaveFormat>& format) {
  WAVEFORMATEX* f = nullptr;
  HRESULT hr = client->GetMixFormat(&f);
  if (f != nullptr) {
    if (SUCCEEDED(hr)) format = from_system(f);
    CoTaskMemFree(f);
  }
  return hr;
}

class WinAudioClient final : public AudioClient {
 public:
  explicit WinAudioClient(IAudioClient* p) : p_(p) {}
  HResult get_mix_format(std::optional<WaveFormat>& format) override {
    return mix_format_of(p_.get(), format);
  }
  // Duration and periodicity are in 100 ns units, so 10 ms is 100000. The null last argument puts
  // the stream in the default audio session.
  HResult initialize(ShareMode mode, std::uint32_t flags, std::int64_t duration,
                     std::int64_t periodicity, const WaveFormat& format) override {
    WAVEFORMATEXTENSIBLE x = to_system(format);
    return p_->Initialize(share_mode(mode), flags, duration, periodicity,
                          reinterpret_cast<const WAVEFORMATEX*>(&x), nullptr);
  }
  // A shared-mode format that is not supported exactly can return `S_FALSE` with a near match,
  // which `SUCCEEDED` also accepts; compare with `S_OK` to know that the format itself fits.
  // `closest` may be null, and it is written only when the system supplies a match.
  HResult is_format_supported(ShareMode mode, const WaveFormat& format,
                              std::optional<WaveFormat>* closest) override {
    WAVEFORMATEXTENSIBLE x = to_system(format);
    WAVEFORMATEX* match = nullptr;
    HRESULT hr = p_->IsFormatSupported(share_mode(mode), reinterpret_cast<const WAVEFORMATEX*>(&x),
                                       closest != nullptr ? &match : nullptr);
    if (match != nullptr) {
      if (closest != nullptr) *closest = from_system(match);
      CoTaskMemFree(match);
    }
    return hr;
  }
  HResult get_device_period(std::int64_t& default_period, std::int64_t& minimum) override {
    REFERENCE_TIME d = 0;
    REFERENCE_TIME m = 0;
    HRESULT hr = p_->GetDevicePeriod(&d, &m);
    default_period = d;
    minimum = m;
    return hr;
  }
  HResult set_event_handle(Event& event) override {
    // Only a `WinEvent` carries a kernel handle, so any other `Event` implementation is refused
    // before the system is called. The event must stay open for as long as the stream signals it.
    auto* e = dynamic_cast<WinEvent*>(&event);
    if (e == nullptr) return E_INVALIDARG;
    return p_->SetEventHandle(e->handle());
  }
  HResult get_buffer_size(std::uint32_t& frames) override {
    UINT32 n = 0;
    HRESULT hr = p_->GetBufferSize(&n);
    frames = n;
    return hr;
  }
  HResult get_stream_latency(std::int64_t& latency) override {
    REFERENCE_TIME t = 0;
    HRESULT hr = p_->GetStreamLatency(&t);
    latency = t;
    return hr;
  }
  HResult get_current_padding(std::uint32_t& frames) override {
    UINT32 n = 0;
    HRESULT hr = p_->GetCurrentPadding(&n);
    frames = n;
    return hr;
  }
  // `client` is replaced only when the system hands back a pointer. Callers need to check the
  // pointer as well as the code, because a success code alone does not prove there is an object;
  // the other methods that create objects from a system pointer work the same way.
  HResult get_capture_service(std::unique_ptr<CaptureClient>& client) override {
    IAudioCaptureClient* c = nullptr;
    HRESULT hr = p_->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&c));
    if (c != nullptr) client = std::make_unique<WinCaptureClient>(c);
    return hr;
  }
  HResult get_render_service(std::unique_ptr<RenderClient>& client) override {
    IAudioRenderClient* c = nullptr;
    HRESULT hr = p_->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(&c));
    if (c != nullptr) client = std::make_unique<WinRenderClient>(c);
    return hr;
  }
  HResult start() override { return p_->Start(); }
  HResult stop() override { return p_->Stop(); }

 private:
  Com<IAudioClient> p_;
};

class WinAudioClient3 final : public AudioClient3 {
 public:
  explicit WinAudioClient3(IAudioClient3* p) : p_(p) {}
  HResult get_mix_format(std::optional<WaveFormat>& format) override {
    return mix_format_of(p_.get(), format);
  }
  // These periods are counted in frames at the format's rate, not in 100 ns units: 480 frames at
  // 48000 Hz is 10 ms.
  HResult get_shared_mode_engine_period(const WaveFormat& format, std::uint32_t& default_frames,
                                        std::uint32_t& fundamental, std::uint32_t& minimum,
                                        std::uint32_t& maximum) override {
    WAVEFORMATEXTENSIBLE x = to_system(format);
    UINT32 d = 0, f = 0, mn = 0, mx = 0;
    HRESULT hr =
        p_->GetSharedModeEnginePeriod(reinterpret_cast<const WAVEFORMATEX*>(&x), &d, &f, &mn, &mx);
    default_frames = d;
    fundamental = f;
    minimum = mn;
    maximum = mx;
    return hr;
  }
  // `period` is in frames and should be a multiple of the fundamental period, between the minimum
  // and maximum that `get_shared_mode_engine_period` gives for the same format.
  HResult initialize_shared_audio_stream(std::uint32_t flags, std::uint32_t period,
                                         const WaveFormat& format) override {
    WAVEFORMATEXTENSIBLE x = to_system(format);
    return p_->InitializeSharedAudioStream(flags, period, reinterpret_cast<const WAVEFORMATEX*>(&x),
                                           nullptr);
  }
  // Yields another interface of the same COM object, not a second stream: what was initialized
  // here is then started, stopped and serviced through the returned client.
  HResult query_audio_client(std::unique_ptr<AudioClient>& client) override {
    IAudioClient* c = nullptr;
    HRESULT hr = p_->QueryInterface(__uuidof(IAudioClient), reinterpret_cast<void**>(&c));
    if (c != nullptr) client = std::make_unique<WinAudioClient>(c);
    return hr;
  }

 private:
  Com<IAudioClient3> p_;
};

class WinEndpointVolume final : public EndpointVolume {
 public:
  explicit WinEndpointVolume(IAudioEndpointVolume* p) : p_(p) {}
  HResult get_mute(bool& muted) override {
    BOOL m = FALSE;
    HRESULT hr = p_->GetMute(&m);
    muted = m != FALSE;
    return hr;
  }
  // The level is in decibels, where 0.0 means no attenuation rather than silence. Since the local
  // also starts at 0.0, check the code before using the value.
  HResult get_master_volume_level(float& level_db) override {
    float v = 0.0f;
    HRESULT hr = p_->GetMasterVolumeLevel(&v);
    level_db = v;
    return hr;
  }

 private:
  Com<IAudioEndpointVolume> p_;
};

class WinDevice final : public Device {
 public:
  explicit WinDevice(IMMDevice* p) : p_(p) {}
  // The id string is allocated by the system, so it is copied first and then freed.
  HResult get_id(std::u16string& id) override {
    LPWSTR text = nullptr;
    HRESULT hr = p_->GetId(&text);
    if (text != nullptr) {
      id = from_wide(text);
      CoTaskMemFree(text);
    }
    return hr;
  }
  HResult read_friendly_name(std::u16string& name) override {
    Com<IPropertyStore> store;
    HRESULT hr = p_->OpenPropertyStore(STGM_READ, store.put());
    if (FAILED(hr)) return hr;
    if (!store) return E_POINTER;
    PROPVARIANT value;
    // Starting from an empty value makes the `PropVariantClear` below valid even when `GetValue`
    // fails without storing anything.
    PropVariantInit(&value);
    hr = store->GetValue(PKEY_Device_FriendlyName, &value);
    if (SUCCEEDED(hr)) {
      // A plain wide string is copied straight from the value. Other types go through a conversion
      // that allocates its own text, and its result replaces `hr`, so a failed conversion is
      // reported as the failure of the whole read.
      if (value.vt == VT_LPWSTR) {
        name = from_wide(value.pwszVal);
      } else {
        PWSTR text = nullptr;
        hr = PropVariantToStringAlloc(value, &text);
        if (SUCCEEDED(hr)) name = from_wide(text);
        if (text != nullptr) CoTaskMemFree(text);
      }
    }
    // Has to come after the copy, because clearing frees the string that `pwszVal` points to.
    PropVariantClear(&value);
    return hr;
  }
  HResult activate_audio_client(std::unique_ptr<AudioClient>& client) override {
    IAudioClient* c = nullptr;
    HRESULT hr =
        p_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&c));
    if (c != nullptr) client = std::make_unique<WinAudioClient>(c);
    return hr;
  }
  HResult activate_audio_client3(std::unique_ptr<AudioClient3>& client) override {
    IAudioClient3* c = nullptr;
    HRESULT hr =
        p_->Activate(__uuidof(IAudioClient3), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&c));
    if (c != nullptr) client = std::make_unique<WinAudioClient3>(c);
    return hr;
  }
  HResult activate_endpoint_volume(std::unique_ptr<EndpointVolume>& volume) override {
    IAudioEndpointVolume* v = nullptr;
    HRESULT hr = p_->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr,
                              reinterpret_cast<void**>(&v));
    if (v != nullptr) volume = std::make_unique<WinEndpointVolume>(v);
    return hr;
  }

 private:
  Com<IMMDevice> p_;
};

class WinCollection final : public DeviceCollection {
 public:
  explicit WinCollection(IMMDeviceCollection* p) : p_(p) {}
  HResult get_count(std::uint32_t& count) override {
    UINT n = 0;
    HRESULT hr = p_->GetCount(&n);
    count = n;
    return hr;
  }
  // `index` counts from zero and must be below the count from `get_count`.
  HResult item(std::uint32_t index, std::unique_ptr<Device>& device) override {
    IMMDevice* d = nullptr;
    HRESULT hr = p_->Item(index, &d);
    if (d != nullptr) device = std::make_unique<WinDevice>(d);
    return hr;
  }

 private:
  Com<IMMDeviceCollection> p_;
};

class WinEnumerator final : public DeviceEnumerator {
 public:
  explicit WinEnumerator(IMMDeviceEnumerator* p) : p_(p) {}
  // Any flow other than `Render` lists capture endpoints. `state_mask` goes to the system
  // unchanged, so it takes the `DEVICE_STATE_` bits.
  HResult enum_audio_endpoints(DataFlow flow, std::uint32_t state_mask,
                               std::unique_ptr<DeviceCollection>& devices) override {
    IMMDeviceCollection* c = nullptr;
    HRESULT hr =
        p_->EnumAudioEndpoints(flow == DataFlow::Render ? eRender : eCapture, state_mask, &c);
    if (c != nullptr) devices = std::make_unique<WinCollection>(c);
    return hr;
  }
  HResult get_device(const std::u16string& id, std::unique_ptr<Device>& device) override {
    IMMDevice* d = nullptr;
    HRESULT hr = p_->GetDevice(wide(id), &d);
    if (d != nullptr) device = std::make_unique<WinDevice>(d);
    return hr;
  }

 private:
  Com<IMMDeviceEnumerator> p_;
};

class WinSystem final : public DeviceSystem {
 public:
  HResult co_initialize_mta() override { return mta_enter(); }
  void co_uninitialize() override { mta_leave(); }
  HResult create_enumerator(std::unique_ptr<DeviceEnumerator>& enumerator) override {
    IMMDeviceEnumerator* e = nullptr;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                  __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&e));
    if (e != nullptr) enumerator = std::make_unique<WinEnumerator>(e);
    return hr;
  }
  HResult create_event(std::unique_ptr<Event>& event) override {
    // The first `FALSE` makes the event auto-reset, so a successful wait consumes the signal and
    // releases one waiter; the second makes it start unsignalled.
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The error code is per thread and later calls can overwrite it, so it is read immediately.
    if (h == nullptr) return hresult_from_win32(GetLastError());
    event = std::make_unique<WinEvent>(h);
    return S_OK;
  }
  std::uint64_t query_performance_counter() override {
    LARGE_INTEGER v{};
    QueryPerformanceCounter(&v);
    return static_cast<std::uint64_t>(v.QuadPart);
  }
  // Ticks per second, the divisor for counter differences: 30000 ticks at a frequency of 10000000
  // are 3 ms.
  std::uint64_t query_performance_frequency() override {
    LARGE_INTEGER v{};
    QueryPerformanceFrequency(&v);
    return static_cast<std::uint64_t>(v.QuadPart);
  }
  // Applies to the calling thread only, so the returned handle must be reverted on that same
  // thread. The index of 0 asks for a new task group, and the value written back to it is not
  // kept.
  std::optional<MmcssHandle> av_set_mm_thread_characteristics_pro_audio() override {
    DWORD index = 0;
    HANDLE h = AvSetMmThreadCharacteristicsW(L"Pro Audio", &index);
    if (h == nullptr) return std::nullopt;
    return reinterpret_cast<MmcssHandle>(h);
  }
  bool av_revert_mm_thread_characteristics(MmcssHandle handle) override {
    return AvRevertMmThreadCharacteristics(reinterpret_cast<HANDLE>(handle)) != FALSE;
  }
  // Both times are totals over the process's threads in 100 ns units, so on several cores they can
  // grow faster than the clock. The outputs are left untouched on failure.
  bool process_times(std::uint64_t& kernel, std::uint64_t& user) override {
    FILETIME created{}, exited{}, k{}, u{};
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &k, &u) == FALSE) return false;
    // Joins the two 32-bit halves; the cast comes before the shift so the high half is not lost.
    // High 1 and low 5 give 4294967301.
    kernel = (static_cast<std::uint64_t>(k.dwHighDateTime) << 32) | k.dwLowDateTime;
    user = (static_cast<std::uint64_t>(u.dwHighDateTime) << 32) | u.dwLowDateTime;
    return true;
  }
  std::optional<std::u16string> take_error_description() override {
    IErrorInfo* info = nullptr;
    // `GetErrorInfo` removes the object from the thread as it returns it, so a second call finds
    // nothing. It has to run on the thread of the failed call, before another COM call replaces or
    // clears the object.
    if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return std::nullopt;
    Com<IErrorInfo> owned(info);
    BSTR text = nullptr;
    std::optional<std::u16string> out;
    // An object without a description gives no value, just as a missing object does, and
    // `os_error` then falls back to `system_message`.
    if (SUCCEEDED(owned->GetDescription(&text)) && text != nullptr) out = from_wide(text);
    if (text != nullptr) SysFreeString(text);
    return out;
  }
  std::u16string system_message(HResult code) override {
    // The system allocates the text, so no length limit is needed here. Ignoring inserts leaves
    // placeholders such as %1 in the text, which is required because no arguments are passed.
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD id = static_cast<DWORD>(code);
    HMODULE module = nullptr;
    if ((id & 0x10000000u) != 0) {  // an NT status carried in an HRESULT
      module = GetModuleHandleW(L"ntdll.dll");
      flags |= FORMAT_MESSAGE_FROM_HMODULE;
      // Removing the marker bit restores the original status, the key used in ntdll's message
      // table: 0xD0000005 becomes 0xC0000005.
      id &= ~0x10000000u;
    } else {
      flags |= FORMAT_MESSAGE_FROM_SYSTEM;
    }
    wchar_t* text = nullptr;
    // With the allocate flag the buffer argument is really the address of the pointer to fill,
    // hence the cast. `n` excludes the terminator. Messages usually end in a line break, which
    // `os_error` trims; an unknown code gives 0 and an empty string.
    DWORD n = FormatMessageW(flags, module, id, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::u16string out;
    if (n != 0 && text != nullptr) out.assign(reinterpret_cast<const char16_t*>(text), n);
    if (text != nullptr) LocalFree(text);
    return out;
  }
};

}  // namespace

DeviceSystem& device_system() {
  // Created once on first use, even if several threads arrive together, and deliberately not
  // deleted, so the reference stays valid for threads and destructors that still run while the
  // process exits.
  static WinSystem* system = new WinSystem();
  return *system;
}

}  // namespace quorvel::engine::native
