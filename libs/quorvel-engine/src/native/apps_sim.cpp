// The routing seam over a simulated set of running applications: audio sessions on endpoints of
// the simulated device set, process image names, and an audio policy class that keeps one device
// string per process and role. It answers the calls the way the system does (HRESULTs, S_FALSE for
// "not the system sounds session", an empty device string when nothing is kept).
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

#include "native/apps_seam.hpp"
#include "native/seam_util.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/engine/testing/apps_sim.hpp"

namespace quorvel::engine {

namespace sim_apps {
namespace {

constexpr const char* speakers_id = "{0.0.0.00000000}.{5a1f6c0e-2b7d-4e83-9a41-0c6f3d2e8b11}";
constexpr const char* game_id = "{0.0.0.00000000}.{b2c47e10-3a9d-4c1e-8f56-11d0a7e3c402}";
constexpr const char* chat_id = "{0.0.0.00000000}.{b2c47e10-3a9d-4c1e-8f56-11d0a7e3c403}";

// Everything the simulation remembers, shared by the test controls and the seam classes below. The
// mutex guards all other members and is not recursive, so code holding it must not call functions
// such as reset or set_calls, which lock it again. The kept map is keyed by process id and role;
// the data flow plays no part.
struct State {
  std::mutex mutex;
  std::vector<SimSession> sessions = default_sessions();
  SimFaults faults;
  std::map<std::pair<std::uint32_t, std::int32_t>, std::u16string> kept;
  std::vector<SetCall> set_calls;
  std::vector<int> activations;
};

State& state() {
  static State s;
  return s;
}

// Takes no lock, so it can be called while the state mutex is held.
std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace

// Covers the cases a listing has to handle: one process with sessions on two endpoints (4100),
// several processes sharing an image, an inactive session (state 0), an expired one (state 2), the
// system sounds session, and the running process itself. That last row has pid 0 because the real
// id is known only at run time and is filled in when asked for.
std::vector<SimSession> default_sessions() {
  const std::u16string chrome = u"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
  return {
      {speakers_id, 4100, chrome, 1, false, true, false},
      {speakers_id, 4120, chrome, 0, false, true, false},
      {game_id, 4100, chrome, 1, false, true, false},
      {game_id, 4133, chrome, 1, false, true, false},
      {chat_id, 5200, u"C:\\Users\\Ana\\AppData\\Local\\Discord\\app-1.0.9\\Discord.exe", 1, false,
       true, false},
      {speakers_id, 3000, u"C:\\Windows\\System32\\audiodg.exe", 1, true, true, false},
      {speakers_id, 6100, u"C:\\Games\\Tunnels\\Tunnels.exe", 2, false, true, false},
      {speakers_id, 0, u"C:\\Program Files\\VESKO DUO\\vesko-duo.exe", 1, false, true, true},
  };
}

// Replaces the sessions and drops faults, kept devices and both call logs under one lock, so
// set-call numbering restarts at 0. Enumerators and controls handed out earlier keep their own
// copies and do not change.
void reset(std::vector<SimSession> sessions) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.sessions = std::move(sessions);
  s.faults = {};
  s.kept.clear();
  s.set_calls.clear();
  s.activations.clear();
}

void set_faults(SimFaults faults) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.faults = faults;
}

// No value means nothing is kept. An empty string is not a possible result, since setting one
// erases the entry.
std::optional<std::string> kept_device(std::uint32_t pid, std::int32_t role) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.kept.find({pid, role});
  if (it == s.kept.end()) return std::nullopt;
  return base::utf16_to_utf8_lossy(it->second);
}

std::vector<SetCall> set_calls() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.set_calls;
}

// Holds 0 for a request with the current interface id and 1 for any other, in call order and
// including refused requests. A caller that tries current and then legacy leaves 0, 1.
std::vector<int> activation_calls() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.activations;
}

}  // namespace sim_apps

namespace native {
namespace {

using sim_apps::SimSession;
using sim_apps::state;

class SimControl2 final : public AudioSessionControl2 {
 public:
  explicit SimControl2(SimSession s) : s_(std::move(s)) {}
  // S_FALSE is a success code too, so a caller has to compare with S_OK rather than test for
  // success.
  HResult is_system_sounds_session() override { return s_.system_sounds ? s_ok : s_false; }
  HResult get_state(std::int32_t& value) override {
    value = s_.state;
    return s_ok;
  }
  HResult get_process_id(std::uint32_t& pid) override {
    pid = s_.own_process ? sim_apps::own_pid() : s_.pid;
    return s_ok;
  }

 private:
  SimSession s_;
};

class SimControl final : public AudioSessionControl {
 public:
  explicit SimControl(SimSession s) : s_(std::move(s)) {}
  HResult query_control2(std::unique_ptr<AudioSessionControl2>& control) override {
    // Plays a session without the extended interface; the out-parameter is left as it was.
    if (!s_.extended) return e_nointerface;
    control = std::make_unique<SimControl2>(s_);
    return s_ok;
  }

 private:
  SimSession s_;
};

class SimSessions final : public AudioSessionEnumerator {
 public:
  explicit SimSessions(std::vector<SimSession> s) : sessions_(std::move(s)) {}
  HResult get_count(std::int32_t& count) override {
    count = static_cast<std::int32_t>(sessions_.size());
    return s_ok;
  }
  HResult get_session(std::int32_t index, std::unique_ptr<AudioSessionControl>& session) override {
    if (index < 0 || static_cast<std::size_t>(index) >= sessions_.size()) return e_invalidarg;
    session = std::make_unique<SimControl>(sessions_[static_cast<std::size_t>(index)]);
    return s_ok;
  }

 private:
  std::vector<SimSession> sessions_;
};

class SimManager final : public AudioSessionManager {
 public:
  explicit SimManager(std::string id) : id_(std::move(id)) {}
  HResult get_session_enumerator(std::unique_ptr<AudioSessionEnumerator>& sessions) override {
    // Copies this endpoint's sessions under the lock, so the enumerator's count and indexes stay
    // stable even if reset runs meanwhile. An id without sessions gives an empty enumerator and
    // success, not an error.
    std::vector<SimSession> mine;
    {
      auto& s = state();
      std::lock_guard lock(s.mutex);
      for (const SimSession& session : s.sessions) {
        if (session.endpoint_id == id_) mine.push_back(session);
      }
    }
    sessions = std::make_unique<SimSessions>(std::move(mine));
    return s_ok;
  }

 private:
  std::string id_;
};

// Has no data of its own: factories created separately see the same kept devices, and one created
// before a reset goes on working with the cleared state.
class SimPolicy final : public PolicyConfigFactory {
 public:
  HResult set_persisted_default_audio_endpoint(std::uint32_t pid, std::int32_t flow,
                                               std::int32_t role,
                                               const std::u16string* device) override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Zero-based number of this call, taken before it is logged. With set_fail_at 1 the first call
    // is kept and the second fails, yet both appear in set_calls, and the failing one changes
    // nothing in the kept map.
    const auto index = static_cast<std::int32_t>(s.set_calls.size());
    sim_apps::SetCall call{pid, flow, role, std::nullopt};
    if (device != nullptr) call.device = base::utf16_to_utf8_lossy(*device);
    s.set_calls.push_back(call);
    if (index == s.faults.set_fail_at) return s.faults.set_fail_hresult;
    // A null and an empty device both clear the entry, though the log tells them apart: no value
    // against an empty string.
    if (device != nullptr && !device->empty()) {
      s.kept[{pid, role}] = *device;
    } else {
      s.kept.erase({pid, role});
    }
    return s_ok;
  }
  HResult get_persisted_default_audio_endpoint(std::uint32_t pid, std::int32_t /*flow*/,
                                               std::int32_t role, std::u16string& device) override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.kept.find({pid, role});
    device = it == s.kept.end() ? std::u16string() : it->second;
    return s_ok;
  }
};

class SimAppsSystem final : public AppsSystem {
 public:
  HResult co_initialize_mta() override { return device_system().co_initialize_mta(); }
  void co_uninitialize() override { device_system().co_uninitialize(); }
  HResult activate_session_manager(const std::u16string& endpoint_id,
                                   std::unique_ptr<AudioSessionManager>& manager) override {
    {
      auto& s = state();
      std::lock_guard lock(s.mutex);
      if (s.faults.session_manager) return e_fail;
    }
    manager = std::make_unique<SimManager>(base::utf16_to_utf8_lossy(endpoint_id));
    return s_ok;
  }
  std::uint32_t current_process_id() override { return sim_apps::own_pid(); }
  bool query_full_image_name(std::uint32_t pid, std::u16string& path) override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // The first session with this id and a non-empty image wins, so a process listed on several
    // endpoints reports the image of its earliest row. The path is cut to 1024 units, the room the
    // seam promises.
    for (const SimSession& session : s.sessions) {
      std::uint32_t id = session.own_process ? sim_apps::own_pid() : session.pid;
      if (id == pid && !session.image.empty()) {
        path = session.image.substr(0, 1024);
        return true;
      }
    }
    return false;
  }
  HResult get_activation_factory(std::u16string_view class_id, const Guid& iid,
                                 std::unique_ptr<PolicyConfigFactory>& factory) override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const bool current = iid == policy_config_iid_current;
    // Logged before any check, so refused requests are visible to tests as well.
    s.activations.push_back(current ? 0 : 1);
    if (class_id != policy_config_class) return hr(0x80040154);  // REGDB_E_CLASSNOTREG
    if (current && s.faults.factory_current) return e_nointerface;
    // An interface id that is neither of the two known ones is refused even with no fault set.
    if (!current && (s.faults.factory_legacy || iid != policy_config_iid_legacy))
      return e_nointerface;
    factory = std::make_unique<SimPolicy>();
    return s_ok;
  }
  OsError os_error(HResult code) override { return native::os_error(device_system(), code); }
};

}  // namespace

AppsSystem& apps_system() {
  static SimAppsSystem system;
  return system;
}

}  // namespace native
}  // namespace quorvel::engine
