/*
 * Lists the applications that hold audio sessions on render endpoints and changes the endpoint a
 * process is sent to. The listing walks endpoints, then their sessions, and merges what it finds
 * into one entry per executable path, so several processes of a program share an entry. A second
 * pass asks the policy factory for the endpoint stored for each entry and translates its device
 * string back to a friendly name. Setting an endpoint uses the same factory with the reverse
 * string conversion. The public functions pass the real system object to the versions in `native`,
 * which reach the platform through AppsSystem.
 */
#include "quorvel/engine/apps.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "native/apps_seam.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/base/winpath.hpp"

namespace quorvel::engine {

using namespace native;

namespace {

struct KnownApp {
  std::string_view stem;
  std::string_view name;
};

// Stems must be written in lower case: the lookup lowers the file's stem but compares these
// entries as they stand.
constexpr KnownApp known_apps[] = {
    {"vlc", "VLC"},
    {"zoom", "Zoom"},
    {"opera", "Opera"},
    {"opera_gx", "Opera"},
    {"brave", "Brave"},
    {"steam", "Steam"},
    {"steamwebhelper", "Steam"},
    {"obs64", "OBS Studio"},
    {"obs32", "OBS Studio"},
    {"teams", "Microsoft Teams"},
    {"ms-teams", "Microsoft Teams"},
    {"chrome", "Google Chrome"},
    {"msedge", "Microsoft Edge"},
    {"firefox", "Firefox"},
    {"discord", "Discord"},
    {"discordptb", "Discord"},
    {"discordcanary", "Discord"},
    {"spotify", "Spotify"},
    {"whatsapp", "WhatsApp"},
    {"telegram", "Telegram"},
};

// The file name without its last extension ("a.b.exe" -> "a.b"; ".exe" stays ".exe").
std::string_view stem_of(std::string_view path) {
  std::optional<std::string_view> stem = base::winpath::file_stem(path);
  return stem.value_or(std::string_view{});
}

// Joins the multithreaded apartment for one call; leaves it only when joining succeeded.
class Apartment {
 public:
  explicit Apartment(AppsSystem& system)
      : system_(system), joined_(succeeded(system.co_initialize_mta())) {}
  // A copy would leave the apartment a second time for a single successful join.
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  ~Apartment() {
    if (joined_) system_.co_uninitialize();
  }

 private:
  AppsSystem& system_;
  bool joined_;
};

// A call can succeed and still deliver no object; its success code is then replaced by 0 instead
// of being reported as a failure code.
EngineError os_failure(AppsSystem& system, HResult hr) {
  return EngineError::os(system.os_error(failed(hr) ? hr : 0));
}

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// "C:\Apps\OBS64.exe" gives the stem "OBS64", the key "obs64" and the name "OBS Studio". A stem
// that is not in the table is returned in its original case.
std::string app_display_name(std::string_view exe_path) {
  std::string_view stem = stem_of(exe_path);
  const std::string key = base::to_ascii_lowercase(stem);
  for (const KnownApp& app : known_apps) {
    if (!app.stem.empty() && app.stem == key) return std::string(app.name);
  }
  return std::string(stem);
}

std::string policy_device_string(std::string_view endpoint_id) {
  std::string out = "\\\\?\\SWD#MMDEVAPI#";
  out += endpoint_id;
  out += "#{e6327cad-dcec-4949-ae8a-991e976a79d2}";
  return out;
}

// Takes the text between the marker and the next '#', so "MMDEVAPI#abc#{x}" gives "abc"; without a
// closing '#' the whole remainder is the id. The marker is matched case-sensitively.
std::optional<std::string> endpoint_id_from_policy_string(std::string_view device) {
  constexpr std::string_view marker = "MMDEVAPI#";
  std::size_t at = device.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = device.substr(at + marker.size());
  return std::string(rest.substr(0, rest.find('#')));
}

namespace native {

// Tries the current interface id first and the legacy one second. When both fail, the error
// describes the legacy attempt.
std::expected<std::unique_ptr<PolicyConfigFactory>, EngineError> policy_config_factory(
    AppsSystem& system) {
  std::unique_ptr<PolicyConfigFactory> factory;
  HResult hr =
      system.get_activation_factory(policy_config_class, policy_config_iid_current, factory);
  if (succeeded(hr) && factory) return factory;
  factory.reset();
  hr = system.get_activation_factory(policy_config_class, policy_config_iid_legacy, factory);
  if (succeeded(hr) && factory) return factory;
  return std::unexpected(os_failure(system, hr));
}

std::expected<std::vector<AudioApp>, EngineError> list_audio_apps(
    AppsSystem& system, std::span<const EndpointInfo> render_endpoints) {
  // Declared before every interface pointer, so it is destroyed after them and the apartment
  // outlives the objects used in it.
  Apartment apartment(system);
  const std::uint32_t self = system.current_process_id();
  std::map<std::string, std::string> names_by_id;  // endpoint id -> friendly name
  std::map<std::string, AudioApp> by_path;         // lower-cased image path -> application

  for (const EndpointInfo& endpoint : render_endpoints) {
    if (endpoint.direction != Direction::Render) continue;
    if (!endpoint.id.empty()) names_by_id.emplace(endpoint.id, endpoint.name);

    std::unique_ptr<AudioSessionManager> manager;
    HResult hr = system.activate_session_manager(base::utf8_to_utf16_lossy(endpoint.id), manager);
    // An endpoint that cannot be opened is skipped; the others still contribute their sessions.
    if (failed(hr) || !manager) continue;
    std::unique_ptr<AudioSessionEnumerator> sessions;
    hr = manager->get_session_enumerator(sessions);
    if (failed(hr) || !sessions) continue;
    std::int32_t count = 0;
    if (failed(sessions->get_count(count))) count = 0;

    for (std::int32_t i = 0; i < count; ++i) {
      std::unique_ptr<AudioSessionControl> session;
      if (failed(sessions->get_session(i, session)) || !session) continue;
      std::unique_ptr<AudioSessionControl2> control;
      if (failed(session->query_control2(control)) || !control) continue;
      // Compared with s_ok because the "no" answer, S_FALSE, is a success code too and would pass
      // succeeded().
      if (control->is_system_sounds_session() == s_ok) continue;
      std::int32_t state = 0;
      // Only a state that was read as expired excludes the session; a failed read keeps it.
      if (succeeded(control->get_state(state)) && state == audio_session_state_expired) continue;
      std::uint32_t pid = 0;
      if (failed(control->get_process_id(pid)) || pid == 0 || pid == self) continue;
      std::u16string image;
      if (!system.query_full_image_name(pid, image)) continue;

      std::string path = base::utf16_to_utf8_lossy(image);
      // The lower-cased path is only the key: paths differing in ASCII case share an entry, which
      // keeps the spelling seen first.
      auto [it, inserted] = by_path.try_emplace(base::to_ascii_lowercase(path));
      AudioApp& app = it->second;
      if (inserted) {
        app.name = app_display_name(path);
        app.exe = std::move(path);
      }
      // A process can hold several sessions, on one endpoint or on many, so both lists are checked
      // before adding.
      if (!contains(app.pids, pid)) app.pids.push_back(pid);
      if (!contains(app.playing_on, endpoint.name)) app.playing_on.push_back(endpoint.name);
    }
  }

  // Without the policy class every `chosen` stays absent; that is not an error of the list.
  auto factory = policy_config_factory(system);
  std::vector<AudioApp> apps;
  apps.reserve(by_path.size());
  for (auto& [key, app] : by_path) {
    if (factory && !app.pids.empty()) {
      std::u16string device;
      // The first process found speaks for the whole application, and only its multimedia role is
      // read.
      HResult hr = (*factory)->get_persisted_default_audio_endpoint(
          app.pids.front(), data_flow_render, role_multimedia, device);
      if (succeeded(hr)) {
        if (auto id = endpoint_id_from_policy_string(base::utf16_to_utf8_lossy(device))) {
          if (auto found = names_by_id.find(*id); found != names_by_id.end())
            app.chosen = found->second;
        }
      }
    }
    apps.push_back(std::move(app));
  }
  // The map yields path order, and the stable sort keeps that order between applications with
  // equal names.
  std::stable_sort(apps.begin(), apps.end(), [](const AudioApp& a, const AudioApp& b) {
    return base::to_ascii_lowercase(a.name) < base::to_ascii_lowercase(b.name);
  });
  return apps;
}

// Without an endpoint id the device pointer is null, which clears the stored choice. The first
// failure ends the loop, and settings already made for earlier processes or roles stay in place.
std::expected<void, EngineError> set_app_endpoint(AppsSystem& system,
                                                  std::span<const std::uint32_t> pids,
                                                  std::optional<std::string_view> endpoint_id) {
  Apartment apartment(system);
  auto factory = policy_config_factory(system);
  if (!factory) return std::unexpected(factory.error());
  std::optional<std::u16string> device;
  if (endpoint_id) device = base::utf8_to_utf16_lossy(policy_device_string(*endpoint_id));
  for (std::uint32_t pid : pids) {
    for (std::int32_t role : {role_console, role_multimedia}) {
      HResult hr = (*factory)->set_persisted_default_audio_endpoint(pid, data_flow_render, role,
                                                                    device ? &*device : nullptr);
      if (failed(hr)) return std::unexpected(EngineError::os(system.os_error(hr)));
    }
  }
  return {};
}

}  // namespace native

std::expected<std::vector<AudioApp>, EngineError> list_audio_apps() {
  AppsSystem& system = apps_system();
  // Covers the endpoint enumeration as well; the native function joins again, and each guard
  // undoes only its own join.
  Apartment apartment(system);
  // Only the render endpoints matter; one that cannot be read does not fail the list.
  auto render = list_render_endpoints();
  if (!render) return std::unexpected(render.error());
  return native::list_audio_apps(system, *render);
}

std::expected<void, EngineError> set_app_endpoint(std::span<const std::uint32_t> pids,
                                                  std::optional<std::string_view> endpoint_id) {
  return native::set_app_endpoint(apps_system(), pids, endpoint_id);
}

}  // namespace quorvel::engine
