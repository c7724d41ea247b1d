// Per-application routing over a fake routing seam: grouping, naming and order of the list, the
// endpoint Windows keeps, and setting or clearing it for each role.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quorvel/engine/apps.hpp"
#include "src/native/apps_seam.hpp"

namespace quorvel::engine {
namespace {

using namespace native;

// The tests fill this by position, as in {21, path, 2} for pid, image and state, so the order of
// the first three fields must stay. The defaults describe an active, ordinary session that the
// list accepts once it has a pid and an image.
struct FakeSession {
  std::uint32_t pid = 0;
  std::u16string image;  // empty: the process query fails
  std::int32_t state = 1;
  bool system_sounds = false;
  bool extended = true;
  bool state_fails = false;
};

// A test sets the public fields, runs one of the engine functions and then reads log, set_calls
// and apartments. The log holds apartment, activation and policy calls; walking the sessions
// leaves no trace in it, so the expected logs stay short. The session objects it hands out carry
// copies of the data, while Policy points back here, so this object must outlive the factories it
// gave out.
class FakeSystem final : public AppsSystem {
 public:
  std::map<std::string, std::vector<FakeSession>> sessions;  // by endpoint id
  std::vector<std::string> manager_fails;                    // endpoint ids
  // The skip test gives one session this pid to stand for the program's own session.
  std::uint32_t self = 77;
  // The codes and the null flags are independent: s_ok together with a null flag imitates an
  // activation that reports success but hands over no factory.
  HResult current_hr = s_ok;
  HResult legacy_hr = s_ok;
  bool current_null = false;
  bool legacy_null = false;
  // Keyed by (pid, role); the flow is not part of the key. The value is the full device string,
  // not the bare endpoint id. Set calls do not write here, so a test fills it by hand.
  std::map<std::pair<std::uint32_t, std::int32_t>, std::u16string> kept;
  HResult get_hr = s_ok;
  // Index from 0 over the set calls of this object; -1 never matches because the count starts at
  // 0.
  int set_fail_at = -1;
  HResult set_fail_hr = hr(0x80070005);

  std::vector<std::string> log;  // every call, in order
  // Goes up on initialize and down on uninitialize, so 0 after a call means that the two were
  // balanced, on error paths too.
  int apartments = 0;

  struct Control2 final : AudioSessionControl2 {
    FakeSession s;
    // s_false is a success code as well, so a caller has to compare with s_ok; testing for failure
    // alone would take every session for the system sounds.
    HResult is_system_sounds_session() override { return s.system_sounds ? s_ok : s_false; }
    HResult get_state(std::int32_t& v) override {
      // The output is left untouched on failure, so the caller must not rely on it having been
      // written.
      if (s.state_fails) return e_fail;
      v = s.state;
      return s_ok;
    }
    HResult get_process_id(std::uint32_t& pid) override {
      pid = s.pid;
      return s_ok;
    }
  };
  struct Control final : AudioSessionControl {
    FakeSession s;
    HResult query_control2(std::unique_ptr<AudioSessionControl2>& c) override {
      if (!s.extended) return e_nointerface;
      auto p = std::make_unique<Control2>();
      // A copy, so the second control stays valid after the first one is released.
      p->s = s;
      c = std::move(p);
      return s_ok;
    }
  };
  struct Sessions final : AudioSessionEnumerator {
    std::vector<FakeSession> list;
    HResult get_count(std::int32_t& n) override {
      n = static_cast<std::int32_t>(list.size());
      return s_ok;
    }
    HResult get_session(std::int32_t i, std::unique_ptr<AudioSessionControl>& c) override {
      auto p = std::make_unique<Control>();
      // The index is not checked; callers must stay below the value from get_count.
      p->s = list[static_cast<std::size_t>(i)];
      c = std::move(p);
      return s_ok;
    }
  };
  struct Manager final : AudioSessionManager {
    std::vector<FakeSession> list;
    HResult get_session_enumerator(std::unique_ptr<AudioSessionEnumerator>& e) override {
      auto p = std::make_unique<Sessions>();
      p->list = list;
      e = std::move(p);
      return s_ok;
    }
  };
  // Calls are recorded in the owning FakeSystem rather than here, because the engine releases the
  // factory before the test looks at the results.
  struct Policy final : PolicyConfigFactory {
    FakeSystem* sys = nullptr;
    HResult set_persisted_default_audio_endpoint(std::uint32_t pid, std::int32_t flow,
                                                 std::int32_t role,
                                                 const std::u16string* device) override {
      // Counted before the failure check, so the failing call is included: with set_fail_at = 1
      // the count ends at 2.
      const int index = sys->set_calls++;
      // A null pointer means clear and is logged as "none". Copying unit by unit from UTF-16 to
      // char works because the ids in these tests are ASCII.
      std::string d = device == nullptr ? "none" : std::string(device->begin(), device->end());
      sys->log.push_back("set " + std::to_string(pid) + " " + std::to_string(flow) + " " +
                         std::to_string(role) + " " + d);
      if (index == sys->set_fail_at) return sys->set_fail_hr;
      return s_ok;
    }
    HResult get_persisted_default_audio_endpoint(std::uint32_t pid, std::int32_t flow,
                                                 std::int32_t role, std::u16string& d) override {
      sys->log.push_back("get " + std::to_string(pid) + " " + std::to_string(flow) + " " +
                         std::to_string(role));
      // With no entry the string stays as the caller passed it and the call still returns get_hr,
      // so by default "nothing kept" is a success without a device.
      if (auto it = sys->kept.find({pid, role}); it != sys->kept.end()) d = it->second;
      return sys->get_hr;
    }
  };
  int set_calls = 0;

  HResult co_initialize_mta() override {
    log.push_back("co_initialize");
    ++apartments;
    return s_ok;
  }
  void co_uninitialize() override {
    log.push_back("co_uninitialize");
    --apartments;
  }
  HResult activate_session_manager(const std::u16string& id,
                                   std::unique_ptr<AudioSessionManager>& m) override {
    std::string key(id.begin(), id.end());
    // Checked before a manager is made, so a listed endpoint fails even if it has sessions.
    for (const auto& f : manager_fails)
      if (f == key) return e_fail;
    auto p = std::make_unique<Manager>();
    // An endpoint without an entry gets an empty list here, not an error; {c} has no sessions in
    // these tests and relies on this.
    p->list = sessions[key];
    m = std::move(p);
    return s_ok;
  }
  std::uint32_t current_process_id() override { return self; }
  bool query_full_image_name(std::uint32_t pid, std::u16string& path) override {
    // Looks through all endpoints, since a process may have sessions on several; the first
    // non-empty image for the pid wins. A pid whose sessions all have an empty image makes the
    // query fail.
    for (auto& [id, list] : sessions)
      for (auto& s : list)
        if (s.pid == pid && !s.image.empty()) {
          path = s.image;
          return true;
        }
    return false;
  }
  HResult get_activation_factory(std::u16string_view cls, const native::Guid& iid,
                                 std::unique_ptr<PolicyConfigFactory>& f) override {
    EXPECT_EQ(cls, u"Windows.Media.Internal.AudioPolicyConfig");
    // An interface id other than the current one is treated as the older one.
    const bool current = iid == policy_config_iid_current;
    log.push_back(current ? "activate current" : "activate legacy");
    HResult r = current ? current_hr : legacy_hr;
    bool null = current ? current_null : legacy_null;
    // Non-negative codes are successes. The pointer is filled only if the code is a success and
    // the null flag is off; otherwise it keeps its state.
    if (r >= 0 && !null) {
      auto p = std::make_unique<Policy>();
      p->sys = this;
      f = std::move(p);
    }
    return r;
  }
  // The message is empty, so the error texts compared below consist of the prefix and the code.
  OsError os_error(HResult code) override { return OsError{code, ""}; }
};

EndpointInfo render(std::string id, std::string name) {
  EndpointInfo e;
  e.id = std::move(id);
  e.name = std::move(name);
  return e;
}

// Widens char by char, which is correct for ASCII input only.
std::u16string u16(std::string_view s) {
  return std::u16string(s.begin(), s.end());
}

// The names are what the list reports in playing_on and chosen; the ids tie them to the sessions
// and to the kept device strings.
const std::vector<EndpointInfo> endpoints{render("{a}", "Speakers"), render("{b}", "Game (X)"),
                                          render("{c}", "Chat (X)")};

// Known programs are matched by file name without extension, ignoring case, so ZOOM.EXE gives
// "Zoom". A name that is not in the table comes back as its stem, unchanged. Both kinds of slash
// end the directory part.
TEST(AppsNames, TableAndStems) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Apps\\vlc.exe", "VLC"},
      {"C:\\Apps\\ZOOM.EXE", "Zoom"},
      {"C:\\Apps\\opera_gx.exe", "Opera"},
      {"C:\\Apps\\Opera.exe", "Opera"},
      {"C:\\Apps\\brave.exe", "Brave"},
      {"C:\\Apps\\steamwebhelper.exe", "Steam"},
      {"C:\\Apps\\obs32.exe", "OBS Studio"},
      {"C:\\Apps\\ms-teams.exe", "Microsoft Teams"},
      {"C:\\Apps\\Teams.exe", "Microsoft Teams"},
      {"C:\\Apps\\chrome.exe", "Google Chrome"},
      {"C:\\Apps\\msedge.exe", "Microsoft Edge"},
      {"C:\\Apps\\firefox.exe", "Firefox"},
      {"C:\\Apps\\DiscordPTB.exe", "Discord"},
      {"C:\\Apps\\discordcanary.exe", "Discord"},
      {"C:\\Apps\\Spotify.exe", "Spotify"},
      {"C:\\Apps\\WhatsApp.exe", "WhatsApp"},
      {"C:\\Apps\\telegram.exe", "Telegram"},
      {"C:\\Games\\My Game.v2.exe", "My Game.v2"},  // only the last extension goes
      {"C:\\Games\\RetroArch.EXE", "RetroArch"},    // case kept as written
      {"D:/tools/chrome-beta.exe", "chrome-beta"},  // no prefix matching
  };
  for (auto [path, name] : cases) EXPECT_EQ(app_display_name(path), name) << path;
}

// The device string is a fixed prefix, the endpoint id and a "#" with the interface class. Parsing
// must undo building exactly, because the chosen endpoint is found by comparing ids.
TEST(AppsPolicyString, BuildAndParse) {
  const std::string id = "{0.0.0.00000000}.{5a1f}";
  const std::string device = policy_device_string(id);
  EXPECT_EQ(device,
            "\\\\?\\SWD#MMDEVAPI#{0.0.0.00000000}.{5a1f}#{e6327cad-dcec-4949-ae8a-991e976a79d2}");
  EXPECT_EQ(endpoint_id_from_policy_string(device), id);
  // The class at the end may be missing, but without the prefix there is no id.
  EXPECT_EQ(endpoint_id_from_policy_string("\\\\?\\SWD#MMDEVAPI#{x}"), "{x}");
  EXPECT_EQ(endpoint_id_from_policy_string("something else"), std::nullopt);
  EXPECT_EQ(endpoint_id_from_policy_string(""), std::nullopt);
}

// The three spellings of the path differ in case only and form one entry. Pid 10 occurs on both
// endpoints but is listed once: 10 and 11 come from {a}, then 12 from {b}.
TEST(AppsList, GroupsByPathAcrossEndpoints) {
  FakeSystem sys;
  sys.sessions["{a}"] = {{10, u"C:\\Apps\\Chrome.exe"}, {11, u"C:\\Apps\\chrome.exe"}};
  sys.sessions["{b}"] = {{10, u"C:\\Apps\\Chrome.exe"}, {12, u"c:\\apps\\CHROME.EXE"}};
  auto apps = list_audio_apps(sys, endpoints);
  ASSERT_TRUE(apps) << apps.error().text();
  ASSERT_EQ(apps->size(), 1u);
  const AudioApp& app = apps->front();
  EXPECT_EQ(app.name, "Google Chrome");
  EXPECT_EQ(app.exe, "C:\\Apps\\Chrome.exe");  // as first seen
  EXPECT_EQ(app.pids, (std::vector<std::uint32_t>{10, 11, 12}));
  EXPECT_EQ(app.playing_on, (std::vector<std::string>{"Speakers", "Game (X)"}));
  EXPECT_EQ(app.chosen, std::nullopt);
  EXPECT_EQ(sys.apartments, 0);
}

// Of the eight sessions on {a}, two remain. Each of the others breaks exactly one condition, so a
// lost check shows up as one extra name.
TEST(AppsList, SkipsSessionsThatAreNotApplications) {
  FakeSystem sys;
  FakeSession sounds{20, u"C:\\Windows\\sounds.exe"};
  sounds.system_sounds = true;
  FakeSession expired{21, u"C:\\Apps\\expired.exe", 2};
  FakeSession own{77, u"C:\\Apps\\ours.exe"};
  FakeSession zero{0, u"C:\\Apps\\zero.exe"};
  FakeSession no_control{22, u"C:\\Apps\\basic.exe"};
  // Without the second control interface the session's pid cannot be read.
  no_control.extended = false;
  FakeSession gone{23, u""};  // the process query fails
  FakeSession state_unknown{24, u"C:\\Apps\\kept.exe"};
  state_unknown.state_fails = true;  // a failed state read does not skip
  // Inactive is not expired: a program that is silent right now stays in the list.
  FakeSession inactive{25, u"C:\\Apps\\quiet.exe", 0};
  sys.sessions["{a}"] = {sounds, expired, own, zero, no_control, gone, state_unknown, inactive};
  // An ordinary session that would appear as "lost" if its endpoint's manager did not fail.
  sys.sessions["{b}"] = {{26, u"C:\\Apps\\lost.exe"}};
  sys.manager_fails = {"{b}"};  // that endpoint is skipped, the list goes on
  auto apps = list_audio_apps(sys, endpoints);
  ASSERT_TRUE(apps);
  std::vector<std::string> names;
  for (const auto& a : *apps) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "quiet"}));
}

// Comparing bytes would put "Beta" and "Discord" before "alpha". The Discord program under B is
// seen first but listed second, so equal names follow the path, not the order of discovery.
TEST(AppsList, SortedByNameIgnoringCaseAndStable) {
  FakeSystem sys;
  sys.sessions["{a}"] = {
      {1, u"C:\\Z\\zeta.exe"},     {2, u"C:\\B\\discordcanary.exe"}, {3, u"C:\\A\\Discord.exe"},
      {4, u"C:\\Apps\\alpha.exe"}, {5, u"C:\\Apps\\Beta.exe"},
  };
  auto apps = list_audio_apps(sys, endpoints);
  ASSERT_TRUE(apps);
  std::vector<std::string> exes;
  for (const auto& a : *apps) exes.push_back(a.name + "|" + a.exe);
  // The two Discord programs stay two entries, next to each other, in the order of their
  // lower-cased paths ("c:\a\..." before "c:\b\...").
  EXPECT_EQ(exes,
            (std::vector<std::string>{"alpha|C:\\Apps\\alpha.exe", "Beta|C:\\Apps\\Beta.exe",
                                      "Discord|C:\\A\\Discord.exe",
                                      "Discord|C:\\B\\discordcanary.exe", "zeta|C:\\Z\\zeta.exe"}));
}

// Only the device kept for the multimedia role counts, and it is reported by name. It stays absent
// when the id is not among the endpoints (two), when just the console role has one (three) or when
// the string cannot be parsed (four).
TEST(AppsList, ChosenEndpoint) {
  FakeSystem sys;
  sys.sessions["{a}"] = {{1, u"C:\\A\\one.exe"},
                         {2, u"C:\\A\\two.exe"},
                         {3, u"C:\\A\\three.exe"},
                         {4, u"C:\\A\\four.exe"}};
  sys.kept[{1, role_multimedia}] = u16(policy_device_string("{c}"));
  sys.kept[{2, role_multimedia}] = u16(policy_device_string("{unplugged}"));
  sys.kept[{3, role_console}] = u16(policy_device_string("{b}"));  // not the multimedia role
  sys.kept[{4, role_multimedia}] = u"no device string";
  auto apps = list_audio_apps(sys, endpoints);
  ASSERT_TRUE(apps);
  // Looked up by name because the list comes back sorted, not in session order.
  std::map<std::string, std::optional<std::string>> chosen;
  for (const auto& a : *apps) chosen[a.name] = a.chosen;
  EXPECT_EQ(chosen["one"], "Chat (X)");
  EXPECT_EQ(chosen["two"], std::nullopt);
  EXPECT_EQ(chosen["three"], std::nullopt);
  EXPECT_EQ(chosen["four"], std::nullopt);
}

TEST(AppsList, WithoutPolicyClassChosenStaysAbsent) {
  FakeSystem sys;
  sys.sessions["{a}"] = {{1, u"C:\\A\\one.exe"}};
  // A device is kept on purpose, so that its absence in the result can come only from the missing
  // policy class.
  sys.kept[{1, role_multimedia}] = u16(policy_device_string("{a}"));
  sys.current_hr = hr(0x80040154);
  sys.legacy_hr = hr(0x80040154);
  auto apps = list_audio_apps(sys, endpoints);
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ(apps->front().chosen, std::nullopt);

  // The older interface stands in when the current one is refused or yields nothing.
  sys.log.clear();
  sys.current_hr = s_ok;
  sys.current_null = true;
  sys.legacy_hr = s_ok;
  apps = list_audio_apps(sys, endpoints);
  ASSERT_TRUE(apps);
  EXPECT_EQ(apps->front().chosen, "Speakers");
  // The entry "get 1 0 1" is pid 1, flow 0, role 1. The policy is asked inside the apartment, and
  // one factory is obtained for the whole listing.
  EXPECT_EQ(sys.log, (std::vector<std::string>{"co_initialize", "activate current",
                                               "activate legacy", "get 1 0 1", "co_uninitialize"}));
}

TEST(AppsList, NoSessionsIsAnEmptyList) {
  FakeSystem sys;
  auto apps = list_audio_apps(sys, endpoints);
  ASSERT_TRUE(apps);
  EXPECT_TRUE(apps->empty());
}

// Processes form the outer loop and roles the inner one, console (0) before multimedia (1). One
// activation serves all the calls, and the older interface is not tried once the current one
// works.
TEST(AppsSet, SetsBothRolesForEveryProcessInOrder) {
  FakeSystem sys;
  const std::vector<std::uint32_t> pids{40, 41};
  ASSERT_TRUE(set_app_endpoint(sys, pids, std::string_view("{b}")));
  const std::string d = policy_device_string("{b}");
  EXPECT_EQ(sys.log, (std::vector<std::string>{
                         "co_initialize", "activate current", "set 40 0 0 " + d, "set 40 0 1 " + d,
                         "set 41 0 0 " + d, "set 41 0 1 " + d, "co_uninitialize"}));
}

TEST(AppsSet, ClearPassesNoStringForEachRole) {
  FakeSystem sys;
  const std::vector<std::uint32_t> pids{40, 41};
  ASSERT_TRUE(set_app_endpoint(sys, pids, std::nullopt));
  EXPECT_EQ(sys.log, (std::vector<std::string>{
                         "co_initialize", "activate current", "set 40 0 0 none", "set 40 0 1 none",
                         "set 41 0 0 none", "set 41 0 1 none", "co_uninitialize"}));
}

TEST(AppsSet, FirstFailureStops) {
  // Three processes with two roles would make six calls. Failing at 0 to 3 covers both roles of
  // the first two; at 2, for example, the call for pid 41 and role 0 fails and three calls have
  // been counted.
  for (int fail_at = 0; fail_at < 4; ++fail_at) {
    for (bool clear : {false, true}) {
      FakeSystem sys;
      sys.set_fail_at = fail_at;
      const std::vector<std::uint32_t> pids{40, 41, 42};
      auto r = clear ? set_app_endpoint(sys, pids, std::nullopt)
                     : set_app_endpoint(sys, pids, std::string_view("{a}"));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), EngineError::Kind::Os);
      EXPECT_EQ(r.error().text(), "WASAPI: 0x80070005");
      EXPECT_EQ(sys.set_calls, fail_at + 1) << "no call after the failing one";
      // The apartment has to be left on the error path too.
      EXPECT_EQ(sys.apartments, 0);
    }
  }
}

TEST(AppsSet, PolicyClassMissing) {
  FakeSystem sys;
  // The two codes differ so that the text below shows which activation is reported.
  sys.current_hr = hr(0x80004002);
  sys.legacy_hr = hr(0x80040154);
  const std::vector<std::uint32_t> pids{40};
  auto r = set_app_endpoint(sys, pids, std::string_view("{a}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "WASAPI: 0x80040154");  // the last activation's code
  EXPECT_EQ(sys.set_calls, 0);

  // A factory promised but not delivered is an Os error with code 0.
  FakeSystem empty;
  empty.current_null = true;
  empty.legacy_null = true;
  r = set_app_endpoint(empty, pids, std::nullopt);
  ASSERT_FALSE(r);
  // The reported code is that of the last activation, which here was s_ok, hence 0.
  EXPECT_EQ(r.error().os_error().code, 0);
}

// The factory is obtained before the processes are looked at, so an empty list succeeds without a
// set call but still reports a missing policy class.
TEST(AppsSet, NoProcessesStillNeedsThePolicyClass) {
  FakeSystem sys;
  EXPECT_TRUE(set_app_endpoint(sys, {}, std::string_view("{a}")));
  sys.current_hr = sys.legacy_hr = hr(0x80040154);
  EXPECT_FALSE(set_app_endpoint(sys, {}, std::string_view("{a}")));
}

}  // namespace
}  // namespace quorvel::engine

#ifdef _WIN32
namespace quorvel::engine {
namespace {

// The Windows adapter: the policy class is reached through run-time activation, or its absence
// (wine has none) is an `Os` error; the application list never needs it.
TEST(AppsWindows, PolicyClassAnswersOrFailsAsOs) {
  // Runs against the real system, where the class may or may not exist; the outcome is kept to
  // compare with the call below.
  auto factory = native::policy_config_factory(native::apps_system());
  if (!factory) {
    EXPECT_EQ(factory.error().kind(), EngineError::Kind::Os);
  }
  // With no processes nothing on the machine is changed, and success depends on the activation
  // alone, so it must agree with the factory above.
  auto cleared = set_app_endpoint({}, std::nullopt);
  EXPECT_EQ(cleared.has_value(), factory.has_value());
  // A failure is accepted, as the machine may have no usable audio; only its kind is checked.
  auto apps = list_audio_apps();
  if (!apps) {
    EXPECT_EQ(apps.error().kind(), EngineError::Kind::Os) << apps.error().text();
  }
}

}  // namespace
}  // namespace quorvel::engine
#endif
