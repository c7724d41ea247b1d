// Cloud filters on the rack, as the page's commands run them against the loopback stand-in and
// the real session thread on the simulated devices: applying a filter (undo snapshot, channel
// mixes kept, the record of the filter in use, the EQ preset, the rebuilt graph) and its failures,
// undoing newest first past a broken snapshot, the cloud status, the fetch with the first filter
// of a new installation, and sessions that stall.
#ifndef _WIN32
#include <gtest/gtest.h>

#include "backup_rig.hpp"
#include "commands_rig.hpp"
#include "firmware_fixture.hpp"
#include "quorvel/base/base64.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/os/firmware_sim.hpp"
#include "quorvel/studio/cloud/filters.hpp"
#include "quorvel/studio/plugins/eq_preset.hpp"
#include "quorvel/studio/session/session.hpp"
#include "quorvel/studio/testing/cloud_client.hpp"
#include "quorvel/tools/cloud_stand_in.hpp"
#include "records_fixture.hpp"
#include "session_rig.hpp"
#include "stand_in_rig.hpp"

namespace quorvel::studio::commands {
namespace {

using testing::chat_mic;
using testing::chat_out;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

const std::string eq_cid(eq_class_id);
const std::string gate_cid = "0123456789ABCDEF0123456789ABCDEF";
const std::string eq_state = base::base64_encode(R"(<PARAM id="Gain" value="-2.5"/>)");

InstalledPlugin installed(const std::string& cid, const std::string& name) {
  return InstalledPlugin{"/plugins/" + name + ".vst3", cid, name, "Maker", name + ".vst3", "VST3"};
}

RackSlot rack_slot(const std::string& name) {
  return RackSlot{"/old/" + name + ".vst3", "AA" + name, name, "V", false, "", std::nullopt};
}

// A config slot as the service writes it; `extra` goes inside the object.
std::string config_slot(const std::string& cid, const std::string& name,
                        const std::string& extra = "") {
  return R"({"cid":")" + cid + R"(","name":")" + name + R"(")" + extra + "}";
}
std::string config(const std::string& slots, const std::string& extra = "") {
  return R"({"schema":1,"slots":[)" + slots + "]" + extra + "}";
}
std::string payload(const std::string& id, const std::string& config_json,
                    const std::string& version = "3", const std::string& extra = "") {
  return R"({"kind":"filter","id":")" + id + R"(","version":)" + version + R"(,"config":)" +
         config_json + extra + "}";
}
// The usual filter: the EQ (class id in lower case, bypassed, with a main control) and the gate,
// RU Zudez on at an amount that is clamped.
std::string usual_config() {
  const std::string lower_eq = base::to_ascii_lowercase(eq_cid);
  return config(
      config_slot(
          lower_eq, "EQ",
          R"(,"vendor":"x","bypass":true,"state_b64":")" + eq_state +
              R"(","quick":{"id":7,"title":"Gain","value":0.5,"text":"-2.5 dB","more":1})") +
          "," + config_slot(gate_cid, "Gate"),
      R"(,"focus":{"on":true,"amount":1.7},"description":"d","category":"c")");
}

class CloudFilters : public ::testing::Test {
 protected:
  CloudFilters() {
    engine::sim::reset(engine::sim::default_device_set());
    testing::use_stand_in(rig, stand_in);
    auto& services = rig.dispatcher->services();
    // Plug-in files are trusted through the test run's minisign key.
    services.plugin_downloads = [base = services.plugin_downloads] {
      PluginDownloads d = base();
      d.update_public_key = base::base64_encode(read_file(testing::minisign_dir() / "a.pub"));
      return d;
    };
    rig.plugins = {installed(eq_cid, "Vedare EQ"), installed(gate_cid, "Gate")};
    stand_in.set_signed_payload("GET /v1/plugins", R"({"kind":"plugins","items":[]})");
  }
  ~CloudFilters() override {
    session.services_->hold_builds(false);
    os::sim::reset_firmware_table();
  }

  // The session thread on `rack` as stored, running on the console's chat endpoints.
  void start_session(const StudioRack& rack, bool running) {
    write_file(rack_json_path(), *rack.to_json());
    session.services_->live_slots = true;
    session.start();
    ASSERT_TRUE(rig.states.manage<Session>(session.session_));
    if (running) {
      ASSERT_TRUE(session.start_run(chat_mic, chat_out));
    }
  }
  fs::path studio() const { return app_data_dir() / "studio"; }
  fs::path snapshot(std::uint64_t seconds) const {
    return studio() / cloud::undo_snapshot_name(seconds);
  }
  void filter(const std::string& id, const std::string& payload_json) {
    stand_in.set_signed_payload("GET /v1/filters/" + id, payload_json);
  }
  StudioRack live() { return session.session_->rack_snapshot().value(); }
  std::vector<std::string> studio_names(std::string_view prefix) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(studio(), ec)) {
      const std::string name = base::path_to_utf8_lossy(e.path().filename());
      if (name.starts_with(prefix)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> snapshots() const { return studio_names("rack-before-vesko-"); }
  shell::InvokeResult answer(std::string cmd, std::string args = "{}") {
    return rig.answer(std::move(cmd), std::move(args));
  }
  static shell::InvokeResult text(std::string t) { return std::unexpected(std::move(t)); }
  // A filter that cannot be applied, and the answer it gets.
  struct ApplyFailureRow {
    std::string label;
    std::string id;
    std::optional<std::string> payload;  // served under the requested id
    shell::InvokeResult result;
    tools::Fault fault = tools::Fault::none;
  };
  static std::vector<ApplyFailureRow> apply_failure_rows();
  bool requested(const std::string& path) const {
    for (const auto& r : stand_in.requests())
      if (r.path == path) return true;
    return false;
  }
  // Waits (real time) until the session has begun building a graph after `from` log lines.
  bool wait_for_build(std::size_t from) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      const auto log = session.services_->log();
      for (std::size_t i = from; i < log.size(); ++i)
        if (log[i].starts_with("build")) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Runs a call whose session request stalls in a graph build: once the build has begun and the
  // call waits, its deadline passes.
  shell::InvokeResult stalled_call(const std::string& cmd, const std::string& args,
                                   std::chrono::seconds deadline) {
    session.services_->hold_builds(true);
    const std::size_t from = session.services_->log().size();
    auto call = rig.call(cmd, args);
    std::thread t([&] { rig.run_tasks(); });
    EXPECT_TRUE(wait_for_build(from));
    EXPECT_TRUE(rig.clock.wait_for_sleepers(1));
    rig.clock.advance(deadline);
    t.join();
    session.services_->hold_builds(false);
    return call.slot->wait();
  }

  // The session outlives the command rig, whose managed state holds it: the rig goes first, and
  // its data folder with it, so the session's last writes land in the session rig's own folder.
  testing::SessionRig session;
  testing::CommandRig rig;
  tools::CloudStandIn stand_in;
};

StudioRack rack_before() {
  StudioRack r;
  r.settings_v = 3;
  r.slots = {rack_slot("Old")};
  r.ai_focus = false;
  r.ai_focus_amount = 0.5f;
  r.mixes["Game"] = ChannelMix{"Speakers", true, -3.0f, {rack_slot("g0")}};
  return r;
}

TEST_F(CloudFilters, ApplyRoad) {
  start_session(rack_before(), true);
  const StudioRack before = live();
  filter("f1", payload("f1", usual_config(), "3", R"(,"note":"ignored")"));
  const std::size_t log_from = session.services_->log().size();

  EXPECT_EQ(answer("vesko_filter_apply", R"({"id":"f1"})"), "null");
  EXPECT_TRUE(requested("/v1/filters/f1"));
  // The rack as it was, in the undo snapshot.
  EXPECT_EQ(snapshots(), std::vector<std::string>{"rack-before-vesko-001700000000.json"});
  EXPECT_EQ(StudioRack::from_json(read_file(snapshot(1'700'000'000))), before);
  // The new rack: the installed plug-ins with the filter's settings, mixes and version kept.
  const StudioRack now = live();
  const std::vector<RackSlot> slots = {
      RackSlot{"/plugins/Vedare EQ.vst3", eq_cid, "Vedare EQ", "Maker", true, eq_state,
               Quick{7, "Gain", 0.5, "-2.5 dB"}},
      RackSlot{"/plugins/Gate.vst3", gate_cid, "Gate", "Maker", false, "", std::nullopt}};
  EXPECT_EQ(now.slots, slots);
  EXPECT_TRUE(now.ai_focus);
  EXPECT_EQ(now.ai_focus_amount, 1.0f);
  EXPECT_EQ(now.mixes, before.mixes);
  EXPECT_EQ(now.settings_v, 3u);
  EXPECT_EQ(StudioRack::from_json(read_file(rack_json_path())), now);
  // The running graph was rebuilt for it.
  const auto log = session.services_->log();
  const std::vector<std::string> tail(log.begin() + static_cast<std::ptrdiff_t>(log_from),
                                      log.end());
  EXPECT_NE(std::find(tail.begin(), tail.end(), "report rack changed"), tail.end());
  EXPECT_NE(std::find(tail.begin(), tail.end(), "build " + chat_mic + " -> " + chat_out),
            tail.end());
  EXPECT_TRUE(session.session_->status().running);
  // The filter in use, and the EQ's preset.
  EXPECT_EQ(read_file(studio() / "vesko-applied.json"),
            "{\n  \"id\": \"f1\",\n  \"version\": 3\n}");
  EXPECT_EQ(read_file(rig.folder.root() / "Documents" / "VST3 Presets" / "Vedare" / "EQ" /
                      "STUDIO VOX.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<Preset>\n"
            "  <Info Name=\"STUDIO VOX\" Position=\"1\"/>\n  <Parameters>\n"
            "    <PARAM id=\"Gain\" value=\"-2.5\"/>\n  </Parameters>\n</Preset>\n");

  // A second application within the same second takes the next one; without a focus the rack's
  // RU Zudez stays as it is.
  filter("f_2-B", payload("f_2-B", config(config_slot(gate_cid, "Gate")), "4294967295"));
  EXPECT_EQ(answer("vesko_filter_apply", R"({"id":"f_2-B"})"), "null");
  EXPECT_EQ(snapshots(), (std::vector<std::string>{"rack-before-vesko-001700000000.json",
                                                   "rack-before-vesko-001700000001.json"}));
  EXPECT_EQ(StudioRack::from_json(read_file(snapshot(1'700'000'001))), now);
  const StudioRack second = live();
  EXPECT_EQ(second.slots.size(), 1u);
  EXPECT_TRUE(second.ai_focus);
  EXPECT_EQ(second.ai_focus_amount, 1.0f);
  EXPECT_EQ(read_file(studio() / "vesko-applied.json"),
            "{\n  \"id\": \"f_2-B\",\n  \"version\": 4294967295\n}");

  // A focus amount below 0 is clamped to 0.
  filter("f3", payload("f3", config(config_slot(gate_cid, "Gate"),
                                    R"(,"focus":{"amount":-0.2,"on":false})")));
  EXPECT_EQ(answer("vesko_filter_apply", R"({"id":"f3"})"), "null");
  EXPECT_FALSE(live().ai_focus);
  EXPECT_EQ(live().ai_focus_amount, 0.0f);
}

std::vector<CloudFilters::ApplyFailureRow> CloudFilters::apply_failure_rows() {
  std::string sixteen, seventeen;
  for (int i = 0; i < 17; ++i) {
    (i < 16 ? sixteen : seventeen) += (i ? "," : "") + config_slot(gate_cid, "Gate");
    if (i < 16) seventeen = sixteen;
  }
  const std::string ok = config(config_slot(gate_cid, "Gate"));
  return {
      {"empty id", "", std::nullopt, text("filter_not_found")},
      {"space", "a b", std::nullopt, text("filter_not_found")},
      {"slash", "a/b", std::nullopt, text("filter_not_found")},
      {"point", "a.b", std::nullopt, text("filter_not_found")},
      {"accented", "caf\xc3\xa9", std::nullopt, text("filter_not_found")},
      {"the service has no such filter", "gone", std::nullopt, text("filter_not_found"),
       tools::Fault::error_code},
      {"payload an array", "f", payload("f", ok), text("bad_answer"), tools::Fault::array_payload},
      {"another kind", "f", R"({"kind":"catalog","id":"f","version":1,"config":)" + ok + "}",
       text("bad_answer")},
      {"id in another case", "f", payload("F", ok), text("bad_answer")},
      {"id not a text", "f", R"({"kind":"filter","id":1,"version":1,"config":)" + ok + "}",
       text("bad_answer")},
      {"version 3.0", "f", payload("f", ok, "3.0"), text("bad_answer")},
      {"version -1", "f", payload("f", ok, "-1"), text("bad_answer")},
      {"version 2^32", "f", payload("f", ok, "4294967296"), text("bad_answer")},
      {"no config", "f", R"({"kind":"filter","id":"f","version":1})", text("bad_answer")},
      {"schema 1.0", "f",
       payload("f", R"({"schema":1.0,"slots":[)" + config_slot(gate_cid, "G") + "]}"),
       text("bad_answer")},
      {"schema 0", "f",
       payload("f", R"({"schema":0,"slots":[)" + config_slot(gate_cid, "G") + "]}"),
       text("newer_app_needed")},
      {"schema 2", "f",
       payload("f", R"({"schema":2,"slots":[)" + config_slot(gate_cid, "G") + "]}"),
       text("newer_app_needed")},
      {"no slot", "f", payload("f", config("")), text("newer_app_needed")},
      {"17 slots", "f", payload("f", config(seventeen)), text("newer_app_needed")},
      {"unknown key in the config", "f",
       payload("f", config(config_slot(gate_cid, "G"), R"(,"x":1)")), text("bad_answer")},
      {"unknown key in the focus", "f",
       payload("f", config(config_slot(gate_cid, "G"), R"(,"focus":{"on":true,"amount":1,"x":1})")),
       text("bad_answer")},
      {"unknown key in a slot", "f", payload("f", config(config_slot(gate_cid, "G", R"(,"x":1)"))),
       text("bad_answer")},
      {"bypass not a boolean", "f",
       payload("f", config(config_slot(gate_cid, "G", R"(,"bypass":1)"))), text("bad_answer")},
      {"two plug-ins missing", "f",
       payload("f", config(config_slot(gate_cid, "G") + "," + config_slot("11", "Comp A") + "," +
                           config_slot("12", "Comp B"))),
       text("missing: Comp A")},
      {"16 slots", "f", payload("f", config(sixteen)), "null"},
      {"array forms", "f",
       payload("f", R"([1,"","",[true,0.5],[[")" + gate_cid + R"(","Gate","",true]]])"), "null"},
  };
}

TEST_F(CloudFilters, ApplyFailures) {
  start_session(rack_before(), false);
  const std::vector<ApplyFailureRow> rows = apply_failure_rows();
  std::size_t kept = 0;
  for (const ApplyFailureRow& row : rows) {
    SCOPED_TRACE(row.label);
    stand_in.clear_requests();
    stand_in.clear_faults();
    if (row.payload) filter(row.id, *row.payload);
    if (row.fault != tools::Fault::none)
      stand_in.set_fault("GET /v1/filters/" + row.id,
                         tools::RouteFault{row.fault, 404, "filter_not_found"});
    fs::remove(studio() / "vesko-applied.json");
    rig.clock.advance(1s);
    EXPECT_EQ(answer("vesko_filter_apply", R"({"id":")" + row.id + R"("})"), row.result);
    // The identifier check makes no request; only a success leaves a snapshot and a record.
    EXPECT_EQ(stand_in.requests().empty(),
              row.result == text("filter_not_found") && row.fault == tools::Fault::none);
    if (row.result) ++kept;
    EXPECT_EQ(snapshots().size(), kept);
    EXPECT_EQ(fs::exists(studio() / "vesko-applied.json"), row.result.has_value());
  }
  EXPECT_EQ(live().slots.size(), 1u);
  EXPECT_EQ(live().slots[0].bypass, true);
  // A missing or non-text id is the shell's own failure.
  EXPECT_FALSE(answer("vesko_filter_apply", R"({"id":5})"));
}

TEST_F(CloudFilters, UndoNewestFirst) {
  start_session(rack_before(), true);
  const StudioRack before = live();
  filter("f1", payload("f1", usual_config()));
  filter("f2", payload("f2", config(config_slot(gate_cid, "Gate"))));
  ASSERT_EQ(answer("vesko_filter_apply", R"({"id":"f1"})"), "null");
  const StudioRack after_first = live();
  rig.clock.advance(5s);
  ASSERT_EQ(answer("vesko_filter_apply", R"({"id":"f2"})"), "null");
  // A channel mix added after the applications.
  session.session_->send(SessionCommand{SessionCommand::SetMix{"Music", "Speakers", true}});
  // The newest snapshot is broken; entries that are no snapshots are never taken.
  write_file(snapshot(1'800'000'000), "{\"slots\": [");
  fs::create_directories(snapshot(1'900'000'000));
  write_file(studio() / "rack-before-vesko-002000000000.txt", *before.to_json());
  write_file(studio() / "RACK-before-vesko-002000000000.json", *before.to_json());
  fs::create_symlink(snapshot(1'700'000'000), snapshot(2'100'000'000));
  EXPECT_EQ(answer("cloud_status"), R"({"device_error":null,"can_undo":true})");

  EXPECT_EQ(answer("vesko_filter_undo"), "null");
  StudioRack now = live();
  EXPECT_EQ(now.slots, after_first.slots);
  EXPECT_TRUE(now.ai_focus);
  EXPECT_EQ(now.mixes.count("Music"), 1u);
  EXPECT_EQ(now.mixes.count("Game"), 1u);
  EXPECT_FALSE(fs::exists(studio() / "vesko-applied.json"));
  EXPECT_TRUE(fs::exists(studio() / "rack-before-vesko-001800000000.json.bad"));
  EXPECT_FALSE(fs::exists(snapshot(1'700'000'005)));
  EXPECT_TRUE(fs::is_symlink(snapshot(2'100'000'000)));

  EXPECT_EQ(answer("vesko_filter_undo"), "null");
  now = live();
  EXPECT_EQ(now.slots, before.slots);
  EXPECT_FALSE(now.ai_focus);
  EXPECT_EQ(now.ai_focus_amount, 0.5f);
  EXPECT_EQ(now.mixes.count("Music"), 1u);
  EXPECT_EQ(now.settings_v, 3u);
  EXPECT_EQ(answer("vesko_filter_undo"), text("nothing_to_undo"));
  EXPECT_EQ(answer("cloud_status"), R"({"device_error":null,"can_undo":false})");

  // A snapshot without the RU Zudez keys restores RU Zudez off at 1.0.
  write_file(snapshot(5), R"({"slots": []})");
  EXPECT_EQ(answer("vesko_filter_undo"), "null");
  EXPECT_FALSE(live().ai_focus);
  EXPECT_EQ(live().ai_focus_amount, 1.0f);
  EXPECT_TRUE(live().slots.empty());
}

TEST_F(CloudFilters, StalledSession) {
  start_session(rack_before(), true);
  filter("f1", payload("f1", usual_config()));
  EXPECT_EQ(stalled_call("vesko_filter_apply", R"({"id":"f1"})", 60s),
            text("the audio engine did not answer"));
  EXPECT_EQ(snapshots().size(), 1u);
  EXPECT_FALSE(fs::exists(studio() / "vesko-applied.json"));

  ASSERT_EQ(answer("vesko_filter_apply", R"({"id":"f1"})"), "null");
  EXPECT_EQ(stalled_call("vesko_filter_undo", "{}", 60s), text("the audio engine did not answer"));
  EXPECT_EQ(snapshots().size(), 2u);
  EXPECT_TRUE(fs::exists(studio() / "vesko-applied.json"));
  EXPECT_EQ(answer("cloud_status"), R"({"device_error":null,"can_undo":true})");
}

TEST_F(CloudFilters, StatusWithoutBoardSerial) {
  testing::junk_board_serial();
  EXPECT_EQ(answer("cloud_status"), R"({"device_error":"no_board_serial","can_undo":false})");
}

// A session that never answers: the rack request's deadline passes.
TEST(CloudFiltersStalled, FetchAnswersTheEngineText) {
  testing::CommandRig rig;
  rig.manage_all();
  tools::CloudStandIn stand_in;
  testing::use_stand_in(rig, stand_in);
  stand_in.set_signed_payload("GET /v1/plugins", R"({"kind":"plugins","items":[]})");
  auto call = rig.call("vesko_filters_fetch");
  EXPECT_EQ(testing::run_call(rig, call, 20s),
            shell::InvokeResult(std::unexpected(std::string("the audio engine did not answer"))));
}

// A download list entry for a test plug-in file: its size, its digest and its minisign signature.
std::string signed_plugin_entry(const std::string& id, const std::string& name,
                                const std::string& bytes) {
  const std::string sig =
      base::base64_encode(read_file(testing::minisign_dir() / (name + ".minisig")));
  return R"({"id":")" + id + R"(","name":")" + name + R"(","size":)" +
         std::to_string(bytes.size()) + R"(,"sha256":")" + sha256_hex(bytes) +
         R"(","signature":")" + sig + R"("})";
}

TEST_F(CloudFilters, FetchFirstFilter) {
  StudioRack one = rack_before();
  start_session(one, false);
  const std::string marker = "vesko-first-filter";
  const std::string none = R"({"files":0,"applied":null})";
  stand_in.set_catalog(
      R"([{"id":"a","name":"Needs X","version":1,"needs":[{"cid":"99","name":"X"}]},)"
      R"({"id":"b","name":"Usable","version":1,"needs":[{"cid":")" +
      gate_cid +
      R"(","name":"G"}]},)"
      R"({"id":"c","name":"Newer","version":9,"needs":[],"update":true}])");
  filter("b", payload("b", config(config_slot(gate_cid, "Gate"))));
  filter("c", payload("c", config(config_slot(gate_cid, "Gate"))));

  // One plug-in in the main rack: the marker, nothing applied; no files, no scan.
  EXPECT_EQ(answer("vesko_filters_fetch"), none);
  EXPECT_TRUE(fs::exists(studio() / marker));
  EXPECT_FALSE(requested("/v1/filters"));
  EXPECT_TRUE(rig.scans.empty());
  // With the marker, an emptied rack gets nothing either, and the catalogue is not asked.
  StudioRack empty = rack_before();
  empty.slots.clear();
  ASSERT_TRUE(session.session_->replace_rack(empty));
  EXPECT_EQ(answer("vesko_filters_fetch"), none);
  EXPECT_FALSE(requested("/v1/filters"));

  // No marker, plug-ins only in channel chains: the first usable entry, not the newer one after.
  fs::remove(studio() / marker);
  EXPECT_EQ(answer("vesko_filters_fetch"), R"({"files":0,"applied":"Usable"})");
  EXPECT_TRUE(fs::exists(studio() / marker));
  EXPECT_EQ(live().slots.size(), 1u);
  EXPECT_EQ(live().mixes, rack_before().mixes);
  EXPECT_EQ(snapshots().size(), 1u);
  EXPECT_EQ(read_file(studio() / "vesko-applied.json"), "{\n  \"id\": \"b\",\n  \"version\": 3\n}");

  // Every entry lacks a plug-in: nothing applied, no marker; once it is installed, it is applied.
  fs::remove(studio() / marker);
  ASSERT_TRUE(session.session_->replace_rack(empty));
  stand_in.set_catalog(
      R"([{"id":"b","name":"Usable","version":1,"needs":[{"cid":"99","name":"X"}]}])");
  EXPECT_EQ(answer("vesko_filters_fetch"), none);
  EXPECT_FALSE(fs::exists(studio() / marker));
  rig.plugins.push_back(installed("99", "X"));
  EXPECT_EQ(answer("vesko_filters_fetch"), R"({"files":0,"applied":"Usable"})");

  // A file arrives but the catalogue fails: the catalogue's text, the file stays and was scanned;
  // the next call reports no files.
  fs::remove(studio() / marker);
  ASSERT_TRUE(session.session_->replace_rack(empty));
  const std::string body = read_file(testing::minisign_dir() / "Plugin.vst3");
  const std::string good = signed_plugin_entry("p1", "Plugin.vst3", body);
  stand_in.set_signed_payload("GET /v1/plugins", R"({"kind":"plugins","items":[)" + good + "]}");
  stand_in.set_file("GET /v1/plugins/p1", body);
  stand_in.set_fault("GET /v1/filters", tools::RouteFault{tools::Fault::error_code, 503, "busy"});
  EXPECT_EQ(answer("vesko_filters_fetch"), text("busy"));
  const fs::path installed_file = rig.folder.root() / "app" / "VST3" / "Plugin.vst3";
  EXPECT_EQ(read_file(installed_file), body);
  EXPECT_EQ(rig.scans, std::vector<bool>{false});
  EXPECT_FALSE(fs::exists(studio() / marker));
  stand_in.clear_faults();
  rig.plugins = {installed(gate_cid, "Gate")};
  stand_in.set_catalog(R"([{"id":"b","name":"Usable","version":1,"needs":[]}])");
  EXPECT_EQ(answer("vesko_filters_fetch"), R"({"files":0,"applied":"Usable"})");
  EXPECT_EQ(rig.scans.size(), 1u);

  // A download that fails half way: the file before the failure is scanned, the call answers
  // the download's text.
  const std::string dll = read_file(testing::minisign_dir() / "Plugin.DLL");
  const std::string dll_entry = signed_plugin_entry("p2", "Plugin.DLL", dll);
  stand_in.set_signed_payload("GET /v1/plugins",
                              R"({"kind":"plugins","items":[)" + dll_entry +
                                  R"(,{"id":"p3","name":"../x.dll","size":1,"sha256":"00"}]})");
  stand_in.set_file("GET /v1/plugins/p2", dll);
  EXPECT_EQ(answer("vesko_filters_fetch"), text("bad_answer"));
  EXPECT_EQ(read_file(rig.folder.root() / "app" / "VST2" / "Plugin.DLL"), dll);
  EXPECT_EQ(rig.scans, (std::vector<bool>{false, false}));
}

TEST_F(CloudFilters, OverlappingFetchesApplyOnce) {
  StudioRack empty = rack_before();
  empty.slots.clear();
  start_session(empty, false);
  stand_in.set_catalog(R"([{"id":"b","name":"Usable","version":1,"needs":[]}])");
  filter("b", payload("b", config(config_slot(gate_cid, "Gate"))));
  auto first = rig.call("vesko_filters_fetch");
  auto second = rig.call("vesko_filters_fetch");
  std::thread a = rig.run_next_task_on_thread();
  std::thread b = rig.run_next_task_on_thread();
  a.join();
  b.join();
  std::vector<std::string> answers;
  for (auto* c : {&first, &second}) answers.push_back(c->slot->wait().value_or("failed"));
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"files":0,"applied":"Usable"})",
                                               R"({"files":0,"applied":null})"}));
  EXPECT_EQ(snapshots().size(), 1u);
}

}  // namespace
}  // namespace quorvel::studio::commands
#endif
