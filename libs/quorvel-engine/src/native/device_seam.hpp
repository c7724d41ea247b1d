#pragma once
// The engine's seam to the platform's audio device layer: Core Audio shaped interfaces, cut at
// the calls the engine makes (device enumerator, endpoints and their friendly names, audio clients
// in shared, IAudioClient3 low-latency and exclusive modes, capture and render clients, endpoint
// volume), plus the event objects, the performance counter, the multimedia class scheduler and
// the process times the stream threads use.
//
// Results are HRESULTs kept as int32_t. An out-parameter object left empty by a call that
// returned success is the "succeeded without an interface" case, which the engine reports itself.
// Windows implements this over WASAPI (wasapi_win32.cpp); Linux over the simulated device set
// (devices_sim.cpp). Every decision is taken above this seam.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quorvel/engine/formats.hpp"

namespace quorvel::engine::native {

using HResult = std::int32_t;

// 128-bit intermediates for clock arithmetic.
__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;

constexpr bool succeeded(HResult hr) {
  return hr >= 0;
}
constexpr bool failed(HResult hr) {
  return hr < 0;
}

constexpr HResult hr(std::uint32_t bits) {
  return static_cast<HResult>(bits);
}

inline constexpr HResult s_ok = 0;
inline constexpr HResult s_false = 1;
inline constexpr HResult e_notimpl = hr(0x80004001);
inline constexpr HResult e_nointerface = hr(0x80004002);
inline constexpr HResult e_pointer = hr(0x80004003);
inline constexpr HResult e_fail = hr(0x80004005);
inline constexpr HResult e_accessdenied = hr(0x80070005);
inline constexpr HResult e_outofmemory = hr(0x8007000E);
inline constexpr HResult e_invalidarg = hr(0x80070057);
inline constexpr HResult e_notfound = hr(0x80070490);  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
inline constexpr HResult rpc_e_changed_mode = hr(0x80010106);
inline constexpr HResult audclnt_e_not_initialized = hr(0x88890001);
inline constexpr HResult audclnt_e_already_initialized = hr(0x88890002);
inline constexpr HResult audclnt_e_device_invalidated = hr(0x88890004);
inline constexpr HResult audclnt_e_not_stopped = hr(0x88890005);
inline constexpr HResult audclnt_e_buffer_too_large = hr(0x88890006);
inline constexpr HResult audclnt_e_out_of_order = hr(0x88890007);
inline constexpr HResult audclnt_e_unsupported_format = hr(0x88890008);
inline constexpr HResult audclnt_e_invalid_size = hr(0x88890009);
inline constexpr HResult audclnt_e_device_in_use = hr(0x8889000A);
inline constexpr HResult audclnt_e_buffer_operation_pending = hr(0x8889000B);
inline constexpr HResult audclnt_e_exclusive_mode_not_allowed = hr(0x8889000E);
inline constexpr HResult audclnt_e_event_handle_not_set = hr(0x88890014);
inline constexpr HResult audclnt_e_buffer_size_not_aligned = hr(0x88890019);
inline constexpr HResult audclnt_e_buffer_size_error = hr(0x88890016);

// HRESULT_FROM_WIN32 for a GetLastError code.
constexpr HResult hresult_from_win32(std::uint32_t code) {
  return code == 0 ? 0 : static_cast<HResult>((code & 0xFFFFu) | 0x80070000u);
}

inline constexpr std::uint32_t streamflags_loopback = 0x00020000;
inline constexpr std::uint32_t streamflags_eventcallback = 0x00040000;
inline constexpr std::uint32_t streamflags_src_default_quality = 0x08000000;
inline constexpr std::uint32_t streamflags_autoconvertpcm = 0x80000000;

inline constexpr std::uint32_t bufferflags_data_discontinuity = 0x1;
inline constexpr std::uint32_t bufferflags_silent = 0x2;

inline constexpr std::uint32_t device_state_active = 0x1;

enum class ShareMode : std::uint8_t { Shared = 0, Exclusive = 1 };
enum class DataFlow : std::uint8_t { Render = 0, Capture = 1 };

// A kernel event (CreateEventW: unnamed, auto-reset, initially not signalled).
class Event {
 public:
  virtual ~Event() = default;
  // WaitForSingleObject: true when the event was signalled within the time-out.
  virtual bool wait(std::uint32_t timeout_ms) = 0;
  // CloseHandle.
  virtual bool close() = 0;
};

class CaptureClient {
 public:
  virtual ~CaptureClient() = default;
  virtual HResult get_next_packet_size(std::uint32_t& frames) = 0;
  // IAudioCaptureClient::GetBuffer. `qpc_position` is in 100-ns units (0 when the device has none).
  virtual HResult get_buffer(const std::uint8_t*& data, std::uint32_t& frames, std::uint32_t& flags,
                             std::uint64_t& device_position, std::uint64_t& qpc_position) = 0;
  virtual HResult release_buffer(std::uint32_t frames) = 0;
};

class RenderClient {
 public:
  virtual ~RenderClient() = default;
  virtual HResult get_buffer(std::uint32_t frames, std::uint8_t*& data) = 0;
  virtual HResult release_buffer(std::uint32_t frames, std::uint32_t flags) = 0;
};

class AudioClient {
 public:
  virtual ~AudioClient() = default;
  // GetMixFormat, with the system's structure already copied and freed (CoTaskMemFree).
  virtual HResult get_mix_format(std::optional<WaveFormat>& format) = 0;
  // Initialize with no session GUID. Durations in 100-ns units.
  virtual HResult initialize(ShareMode mode, std::uint32_t flags, std::int64_t buffer_duration,
                             std::int64_t periodicity, const WaveFormat& format) = 0;
  // IsFormatSupported. In shared mode `closest` receives the closest match when one is given;
  // pass nullptr for none (exclusive mode).
  virtual HResult is_format_supported(ShareMode mode, const WaveFormat& format,
                                      std::optional<WaveFormat>* closest) = 0;
  virtual HResult get_device_period(std::int64_t& default_period, std::int64_t& minimum_period) = 0;
  virtual HResult set_event_handle(Event& event) = 0;
  virtual HResult get_buffer_size(std::uint32_t& frames) = 0;
  virtual HResult get_stream_latency(std::int64_t& latency) = 0;
  virtual HResult get_current_padding(std::uint32_t& frames) = 0;
  virtual HResult get_capture_service(std::unique_ptr<CaptureClient>& client) = 0;
  virtual HResult get_render_service(std::unique_ptr<RenderClient>& client) = 0;
  virtual HResult start() = 0;
  virtual HResult stop() = 0;
};

class AudioClient3 {
 public:
  virtual ~AudioClient3() = default;
  virtual HResult get_mix_format(std::optional<WaveFormat>& format) = 0;
  virtual HResult get_shared_mode_engine_period(const WaveFormat& format,
                                                std::uint32_t& default_frames,
                                                std::uint32_t& fundamental_frames,
                                                std::uint32_t& minimum_frames,
                                                std::uint32_t& maximum_frames) = 0;
  virtual HResult initialize_shared_audio_stream(std::uint32_t flags, std::uint32_t period_frames,
                                                 const WaveFormat& format) = 0;
  // QueryInterface for IAudioClient on the same object.
  virtual HResult query_audio_client(std::unique_ptr<AudioClient>& client) = 0;
};

class EndpointVolume {
 public:
  virtual ~EndpointVolume() = default;
  virtual HResult get_mute(bool& muted) = 0;
  virtual HResult get_master_volume_level(float& level_db) = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  // GetId, converted from the system's string (freed with CoTaskMemFree).
  virtual HResult get_id(std::u16string& id) = 0;
  // OpenPropertyStore(STGM_READ) and GetValue(PKEY_Device_FriendlyName) as text, with the value
  // cleared and the store released. Any failure is returned as its HRESULT.
  virtual HResult read_friendly_name(std::u16string& name) = 0;
  // IMMDevice::Activate(CLSCTX_ALL) for the three interfaces the engine uses.
  virtual HResult activate_audio_client(std::unique_ptr<AudioClient>& client) = 0;
  virtual HResult activate_audio_client3(std::unique_ptr<AudioClient3>& client) = 0;
  virtual HResult activate_endpoint_volume(std::unique_ptr<EndpointVolume>& volume) = 0;
};

class DeviceCollection {
 public:
  virtual ~DeviceCollection() = default;
  virtual HResult get_count(std::uint32_t& count) = 0;
  virtual HResult item(std::uint32_t index, std::unique_ptr<Device>& device) = 0;
};

class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  virtual HResult enum_audio_endpoints(DataFlow flow, std::uint32_t state_mask,
                                       std::unique_ptr<DeviceCollection>& devices) = 0;
  virtual HResult get_device(const std::u16string& id, std::unique_ptr<Device>& device) = 0;
};

// Opaque task handle of a multimedia class scheduler registration.
using MmcssHandle = std::uintptr_t;

// Per-process entry into the device layer.
class DeviceSystem {
 public:
  virtual ~DeviceSystem() = default;
  // CoInitializeEx(COINIT_MULTITHREADED) and CoUninitialize.
  virtual HResult co_initialize_mta() = 0;
  virtual void co_uninitialize() = 0;
  // CoCreateInstance(MMDeviceEnumerator, CLSCTX_ALL).
  virtual HResult create_enumerator(std::unique_ptr<DeviceEnumerator>& enumerator) = 0;
  // CreateEventW; a failure is HRESULT_FROM_WIN32(GetLastError()).
  virtual HResult create_event(std::unique_ptr<Event>& event) = 0;
  virtual std::uint64_t query_performance_counter() = 0;
  virtual std::uint64_t query_performance_frequency() = 0;
  // AvSetMmThreadCharacteristicsW("Pro Audio"); nullopt when refused.
  virtual std::optional<MmcssHandle> av_set_mm_thread_characteristics_pro_audio() = 0;
  virtual bool av_revert_mm_thread_characteristics(MmcssHandle handle) = 0;
  // GetProcessTimes of this process: kernel and user time in 100-ns units; false on failure.
  virtual bool process_times(std::uint64_t& kernel, std::uint64_t& user) = 0;
  // GetErrorInfo: the description of the error-information object the last failing call left on
  // this thread, taken (cleared) by this call; nullopt when there is none.
  virtual std::optional<std::u16string> take_error_description() = 0;
  // FormatMessageW for an HRESULT (NT status codes from the NT status table); "" when unknown.
  virtual std::u16string system_message(HResult code) = 0;
};

// The process's device layer (the Windows adapter or the simulated device set).
DeviceSystem& device_system();

// RAII for a multimedia class scheduler registration: reverts it when dropped.
class MmcssGuard {
 public:
  MmcssGuard() = default;
  MmcssGuard(DeviceSystem& system, std::optional<MmcssHandle> handle)
      : system_(&system), handle_(handle) {}
  MmcssGuard(const MmcssGuard&) = delete;
  MmcssGuard& operator=(const MmcssGuard&) = delete;
  ~MmcssGuard() {
    if (system_ != nullptr && handle_) system_->av_revert_mm_thread_characteristics(*handle_);
  }
  bool registered() const { return handle_.has_value(); }

 private:
  DeviceSystem* system_ = nullptr;
  std::optional<MmcssHandle> handle_;
};

// COM apartment membership of the calling thread, left only when this object joined it.
class ComApartment {
 public:
  explicit ComApartment(DeviceSystem& system)
      : system_(system), joined_(succeeded(system.co_initialize_mta())) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (joined_) system_.co_uninitialize();
  }
  bool joined() const { return joined_; }

 private:
  DeviceSystem& system_;
  bool joined_;
};

}  // namespace quorvel::engine::native
