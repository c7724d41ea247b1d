#pragma once
// The seam of per-application routing: the audio session manager of an endpoint and its sessions
// (IAudioSessionManager2, IAudioSessionEnumerator, IAudioSessionControl/2), the process query for
// a full image name, and the activation factory of the audio policy configuration class, reached
// through Windows Runtime activation. Results are HRESULTs kept as int32_t; an out-parameter left
// empty by a successful call is the "succeeded without an interface" case, handled above.
//
// Windows implements it in apps_win32.cpp, Linux over the simulated applications (apps_sim.cpp).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device_seam.hpp"
#include "quorvel/engine/apps.hpp"
#include "quorvel/engine/endpoints.hpp"

namespace quorvel::engine::native {

inline constexpr std::int32_t audio_session_state_expired = 2;
inline constexpr std::int32_t data_flow_render = 0;
inline constexpr std::int32_t role_console = 0;
inline constexpr std::int32_t role_multimedia = 1;

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};
  bool operator==(const Guid&) const = default;
};

inline constexpr std::u16string_view policy_config_class =
    u"Windows.Media.Internal.AudioPolicyConfig";
// The factory interface of current systems, and the one of older ones. Both have the same two
// operations at the same method positions.
inline constexpr Guid policy_config_iid_current{
    0xAB3D4648, 0xE242, 0x459F, {0xB0, 0x2F, 0x54, 0x1C, 0x70, 0x30, 0x63, 0x24}};
inline constexpr Guid policy_config_iid_legacy{
    0x2A59116D, 0x6C4F, 0x45E0, {0xA7, 0x4F, 0x70, 0x7E, 0x3F, 0xEF, 0x92, 0x58}};
// Method positions, counted from 0 with IUnknown's and IInspectable's six methods first.
inline constexpr int policy_set_slot = 25;
inline constexpr int policy_get_slot = 26;

class AudioSessionControl2 {
 public:
  virtual ~AudioSessionControl2() = default;
  // IsSystemSoundsSession: S_OK for the system sounds session, S_FALSE for any other.
  virtual HResult is_system_sounds_session() = 0;
  virtual HResult get_state(std::int32_t& state) = 0;
  virtual HResult get_process_id(std::uint32_t& pid) = 0;
};

class AudioSessionControl {
 public:
  virtual ~AudioSessionControl() = default;
  // QueryInterface for IAudioSessionControl2.
  virtual HResult query_control2(std::unique_ptr<AudioSessionControl2>& control) = 0;
};

class AudioSessionEnumerator {
 public:
  virtual ~AudioSessionEnumerator() = default;
  virtual HResult get_count(std::int32_t& count) = 0;
  virtual HResult get_session(std::int32_t index,
                              std::unique_ptr<AudioSessionControl>& session) = 0;
};

class AudioSessionManager {
 public:
  virtual ~AudioSessionManager() = default;
  virtual HResult get_session_enumerator(std::unique_ptr<AudioSessionEnumerator>& sessions) = 0;
};

// The activation factory of the audio policy configuration class, through either interface.
class PolicyConfigFactory {
 public:
  virtual ~PolicyConfigFactory() = default;
  // Method 25: set (process id, data flow, role, device string or none).
  virtual HResult set_persisted_default_audio_endpoint(std::uint32_t pid, std::int32_t flow,
                                                       std::int32_t role,
                                                       const std::u16string* device) = 0;
  // Method 26: get (process id, data flow, role) -> device string.
  virtual HResult get_persisted_default_audio_endpoint(std::uint32_t pid, std::int32_t flow,
                                                       std::int32_t role,
                                                       std::u16string& device) = 0;
};

class AppsSystem {
 public:
  virtual ~AppsSystem() = default;
  // CoInitializeEx(COINIT_MULTITHREADED) and CoUninitialize.
  virtual HResult co_initialize_mta() = 0;
  virtual void co_uninitialize() = 0;
  // The endpoint's device (by id) activated for IAudioSessionManager2 with CLSCTX_ALL.
  virtual HResult activate_session_manager(const std::u16string& endpoint_id,
                                           std::unique_ptr<AudioSessionManager>& manager) = 0;
  virtual std::uint32_t current_process_id() = 0;
  // OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION) and QueryFullProcessImageNameW with room for
  // 1,024 UTF-16 units; false on any failure.
  virtual bool query_full_image_name(std::uint32_t pid, std::u16string& path) = 0;
  // RoGetActivationFactory of `class_id` for the interface `iid`.
  virtual HResult get_activation_factory(std::u16string_view class_id, const Guid& iid,
                                         std::unique_ptr<PolicyConfigFactory>& factory) = 0;
  // The Windows error of a failed call, made on the calling thread (error-information object or
  // the system's message); code 0 for a call that succeeded without an object.
  virtual OsError os_error(HResult code) = 0;
};

// The process's routing layer (the Windows adapter or the simulated applications).
AppsSystem& apps_system();

// The operations over a given seam and list of render endpoints (what the public functions run
// with the process's seam and the active render endpoints).
std::expected<std::vector<AudioApp>, EngineError> list_audio_apps(
    AppsSystem& system, std::span<const EndpointInfo> render_endpoints);
std::expected<void, EngineError> set_app_endpoint(AppsSystem& system,
                                                  std::span<const std::uint32_t> pids,
                                                  std::optional<std::string_view> endpoint_id);
std::expected<std::unique_ptr<PolicyConfigFactory>, EngineError> policy_config_factory(
    AppsSystem& system);

}  // namespace quorvel::engine::native
