// The command dispatcher against its table: every name handled with its kind, managed state and
// reading order; the argument readers' rejections; the session requests without and with a reply,
// with a vanished or stalled session on the fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <stdexcept>

#include "commands_rig.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/studio/sampler/config.hpp"

namespace quorvel::studio::commands {
namespace {

using testing::CommandRig;
using namespace std::chrono_literals;

// The page's commands, one row each: kind, state parameter and arguments in reading order
// ("?" marks text or null).
const std::map<std::string, std::string> expected_table = {
    {"stop", "inline s"},
    {"set_gain", "inline s db:number"},
    {"set_input_gain", "sync s db:number"},
    {"set_muted", "inline s muted:bool"},
    {"set_ai_focus", "sync s on:bool"},
    {"set_ai_focus_amount", "sync s amount:number"},
    {"set_bypass", "sync s index:unsigned bypass:bool mix:text?"},
    {"remove_plugin", "inline s index:unsigned mix:text?"},
    {"move_plugin", "inline s index:unsigned delta:i32"},
    {"set_mix", "sync s ch:text output:text toMic:bool"},
    {"set_mix_gain", "sync s ch:text db:number muted:bool"},
    {"set_monitor", "sync s device:text? db:number"},
    {"set_mix_listen", "inline s device:text? db:number"},
    {"status", "inline s"},
    {"devices", "inline -"},
    {"asio_channel", "inline - name:text output:bool"},
    {"log_event", "inline - line:text"},
    {"set_filters_folder", "inline - path:text"},
    {"set_vst2_folder", "inline - path:text"},
    {"open_filters_folder", "inline -"},
    {"open_vst2_folder", "inline -"},
    {"start", "async s input:text output:text gainDb:number inputGainDb:number muted:bool"},
    {"asio_ready", "async s"},
    {"add_plugin", "async s path:text cid:text name:text vendor:text mix:text?"},
    {"open_editor", "async s index:unsigned input:text? mix:text?"},
    {"filter_params", "async s index:unsigned mix:text?"},
    {"set_quick", "async s index:unsigned id:u32 value:number64 mix:text?"},
    {"scan_plugins", "async - rescan:bool"},
    {"app_info", "sync -"},
    {"filters", "sync -"},
    {"plugin_count", "sync -"},
    {"device_photo", "sync - id:text"},
    {"open_licenses", "sync -"},
    {"open_backup_folder", "sync -"},
    {"autostart_get", "sync -"},
    {"autostart_set", "sync - on:bool"},
    {"lights_off_get", "sync -"},
    {"lights_off_set", "sync - on:bool"},
    {"sampler_status", "sync s"},
    {"sampler_pad", "sync s bank:unsigned pad:unsigned"},
    {"sampler_bank", "sync s bank:unsigned"},
    {"sampler_stop_all", "sync s"},
    {"sampler_assign", "async s bank:unsigned pad:unsigned path:text?"},
    {"sampler_set_output", "sync s name:text"},
    {"sampler_set_volume", "sync s db:number"},
    {"open_sounds_folder", "sync -"},
    {"goxlr_connect", "sync g"},
    {"goxlr_status", "sync g"},
    {"goxlr_exec", "async g cmd:any"},
    {"goxlr_set_bindings", "sync g bindings:any"},
    {"goxlr_driver", "sync -"},
    {"install_goxlr_driver", "async -"},
    {"audio_apps", "async -"},
    {"app_icons", "async - exes:texts"},
    {"set_app_output", "async - pids:u32s output:text?"},
    {"backup_now", "async s dir:text? ui:any"},
    {"backup_info", "async - extra:text?"},
    {"restore_backup", "async s path:text"},
    {"sealed_save", "async s path:text password:text ui:any"},
    {"sealed_open", "async s path:text password:text"},
    {"cloud_status", "async -"},
    {"vesko_filters", "async -"},
    {"vesko_filters_fetch", "async s"},
    {"vesko_filter_apply", "async s id:text"},
    {"vesko_filter_undo", "async s"},
    {"vesko_news", "async -"},
    {"support_send", "async - text:text"},
    {"support_list", "async -"},
    {"publisher_pair", "async - code:text"},
    {"publisher_send", "async s name:text description:text"},
    {"update_check", "async -"},
    {"update_install", "async -"},
};

std::string type_word(ArgType t) {
  switch (t) {
    case ArgType::Text:
      return "text";
    case ArgType::TextOrNull:
      return "text?";
    case ArgType::Bool:
      return "bool";
    case ArgType::Number:
      return "number";
    case ArgType::Number64:
      return "number64";
    case ArgType::Unsigned:
      return "unsigned";
    case ArgType::U32:
      return "u32";
    case ArgType::I32:
      return "i32";
    case ArgType::TextList:
      return "texts";
    case ArgType::U32List:
      return "u32s";
    case ArgType::AnyJson:
      return "any";
  }
  return "?";
}

std::string describe(const CommandSpec& spec) {
  std::string d = spec.kind == Kind::Inline ? "inline" : spec.kind == Kind::Sync ? "sync" : "async";
  d += spec.state == StateParam::None ? " -" : " " + std::string(state_param_name(spec.state));
  for (const ArgSpec& a : spec.args) d += " " + std::string(a.key) + ":" + type_word(a.type);
  return d;
}

TEST(CommandTable, HoldsEveryCommandOnce) {
  std::map<std::string, std::string> got;
  for (const CommandSpec& spec : command_table()) {
    EXPECT_TRUE(got.emplace(std::string(spec.name), describe(spec)).second) << spec.name;
    EXPECT_EQ(find_command(spec.name), &spec);
  }
  EXPECT_EQ(got, expected_table);
}

// Every name: handled; inline and sync answers arrive before the handler returns, async ones
// only from their task; a missing state rejects naming its parameter before any argument (the
// body here is not even an object).
TEST(CommandTable, MissingStatesAndKindTimingForEveryName) {
  CommandRig rig;
  for (const CommandSpec& spec : command_table()) {
    auto c = rig.call(std::string(spec.name), "[1]");
    ASSERT_TRUE(c.handled) << spec.name;
    EXPECT_EQ(c.slot->answered(), spec.kind != Kind::Async) << spec.name;
    rig.run_tasks();
    auto r = c.slot->wait();
    if (spec.state != StateParam::None) {
      EXPECT_EQ(r, std::unexpected(state_not_managed_text(state_param_name(spec.state), spec.name)))
          << spec.name;
    }
    std::lock_guard lock(c.slot->mutex);
    EXPECT_EQ(c.slot->answers, 1) << spec.name;
  }
  EXPECT_EQ(state_not_managed_text("g", "goxlr_status"),
            "state not managed for field `g` on command `goxlr_status`. You must call "
            "`.manage()` before using this command");
  EXPECT_TRUE(rig.take_session_commands().empty());
}

// With every state present: {} names the first argument that is not text or null, a byte body
// names the first argument; commands of later subsystems answer that they are not in the build.
TEST(CommandTable, TheSamplerCommandsReachTheSampler) {
  CommandRig rig;
  rig.manage_all();
  auto status = rig.answer("sampler_status", "{}");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->starts_with(R"({"bank":)")) << *status;
  EXPECT_EQ(rig.answer("sampler_pad", R"({"bank":2,"pad":3})"), std::string("null"));
  auto sent = rig.sampler_rx.try_recv();
  ASSERT_TRUE(sent);
  const auto* pad = std::get_if<SamplerCmd::Pad>(&sent->value);
  ASSERT_NE(pad, nullptr);
  EXPECT_EQ(pad->bank, 2u);
  EXPECT_EQ(pad->pad, 3u);
  // The sampler thread is gone: the assignment fails at once with its text.
  { auto gone = std::move(rig.sampler_rx); }
  EXPECT_EQ(rig.answer("sampler_assign", R"({"bank":0,"pad":0,"path":null})"),
            std::unexpected(std::string("the sampler did not answer")));
}

TEST(CommandTable, ReadingOrderAndByteBodies) {
  CommandRig rig;
  rig.manage_all();
  for (const CommandSpec& spec : command_table()) {
    const std::string name(spec.name);
    const ArgSpec* first_required = nullptr;
    for (const ArgSpec& a : spec.args) {
      if (a.type != ArgType::TextOrNull) {
        first_required = &a;
        break;
      }
    }
    if (first_required != nullptr) {
      EXPECT_EQ(rig.answer(name, "{}"),
                std::unexpected(missing_key_text(name, first_required->key)))
          << name;
    }
    if (!spec.args.empty()) {
      auto c = rig.call(name, "{}", std::vector<std::uint8_t>{1, 2, 3});
      rig.run_tasks();
      EXPECT_EQ(c.slot->wait(), std::unexpected(bytes_body_text(name, spec.args.front().key)))
          << name;
    }
  }
  EXPECT_EQ(missing_key_text("set_mix", "ch"),
            "invalid args `ch` for command `set_mix`: command set_mix missing required key ch");
  EXPECT_EQ(bytes_body_text("set_gain", "db"),
            "invalid args `db` for command `set_gain`: command set_gain expected a value for key "
            "db but the IPC call used a bytes payload");
  EXPECT_TRUE(rig.take_session_commands().empty()) << "a rejected call sent a request";
}

TEST(CommandTable, NamesMatchExactly) {
  CommandRig rig;
  rig.manage_all();
  for (const char* name : {"Stop", "stop ", " stop", "sto", "", "set_gain_", "STATUS",
                           "set_ai_focus_amount_x", "shell:window.minimize"}) {
    auto c = rig.call(name);
    EXPECT_FALSE(c.handled) << name;
    rig.run_tasks();
    EXPECT_FALSE(c.slot->answered()) << name;
  }
  EXPECT_TRUE(rig.take_session_commands().empty());
}

// The readers' rejections and acceptances, each on a command that has that argument type.
TEST(CommandArgs, RejectionTable) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* key;  // the key named; empty: accepted
  };
  const Case cases[] = {
      {"set_gain", "{\"db\": \"3\"}", "db"},
      {"set_gain", "{\"db\": null}", "db"},
      {"set_gain", "{\"db\": true}", "db"},
      {"set_gain", "{\"db\": 3}", ""},
      {"set_gain", "{\"db\": -2.5, \"muted\": true}", ""},
      {"set_muted", "{\"muted\": 1}", "muted"},
      {"remove_plugin", "{\"index\": 2.0}", "index"},
      {"remove_plugin", "{\"index\": -1}", "index"},
      {"remove_plugin", "{\"index\": 18446744073709551615}", ""},
      {"remove_plugin", "{\"index\": 2, \"mix\": 5}", "mix"},
      {"remove_plugin", "{\"index\": 2, \"mix\": null}", ""},
      {"move_plugin", "{\"index\": 1, \"delta\": 2147483648}", "delta"},
      {"move_plugin", "{\"index\": 1, \"delta\": -2147483649}", "delta"},
      {"move_plugin", "{\"index\": 1, \"delta\": -2147483648}", ""},
      {"set_mix", "{\"ch\": null, \"output\": \"\", \"toMic\": true}", "ch"},
      {"set_mix", "{\"ch\": \"Mic\", \"toMic\": true}", "output"},
      {"set_mix", "{\"ch\": \"Mic\", \"output\": \"\", \"toMic\": true}", ""},
      {"set_monitor", "{\"device\": [], \"db\": 0}", "device"},
      {"set_quick", "{\"index\": 0, \"id\": 4294967296, \"value\": 0.5}", "id"},
      {"set_quick", "{\"index\": -1, \"id\": 1, \"value\": 0.5}", "index"},
      {"set_quick", "{\"index\": 0, \"id\": 1, \"value\": \"x\"}", "value"},
      {"set_app_output", "{\"pids\": [1.5]}", "pids"},
      {"set_app_output", "{\"pids\": [4294967296]}", "pids"},
      {"app_icons", "{\"exes\": [1]}", "exes"},
      {"goxlr_exec", "{\"cmd\": null}", "cmd"},
  };
  for (const Case& c : cases) {
    CommandRig rig;
    rig.manage_all();
    rig.end_session();  // accepted session requests then fail at once with the session's text
    auto r = rig.answer(c.cmd, c.args);
    const std::string prefix =
        std::string("invalid args `") + c.key + "` for command `" + c.cmd + "`: ";
    if (*c.key != '\0') {
      ASSERT_FALSE(r) << c.cmd << " " << c.args;
      EXPECT_TRUE(r.error().starts_with(prefix)) << c.args << " -> " << r.error();
      EXPECT_GT(r.error().size(), prefix.size());
    } else {
      EXPECT_TRUE(r || !r.error().starts_with("invalid args")) << c.args << " -> " << r.error();
    }
  }
}

// Every command that takes an audio endpoint's name refuses a name longer than any real one with
// a text that gives the limit, before anything reaches a worker; a name at the limit is taken.
TEST(CommandArgs, DeviceNamesHaveALimit) {
  const std::string huge(10u << 20, 'n');
  const std::string longest(max_device_name_bytes, 'n');
  struct Case {
    const char* cmd;
    const char* key;
    std::string (*args)(const std::string& name);
  } cases[] = {
      {"start", "input",
       [](const std::string& n) {
         return R"({"input": ")" + n +
                R"(", "output": "Out", "gainDb": 0, "inputGainDb": 0, "muted": false})";
       }},
      {"start", "output",
       [](const std::string& n) {
         return R"({"input": "In", "output": ")" + n +
                R"(", "gainDb": 0, "inputGainDb": 0, "muted": false})";
       }},
      {"set_mix", "output",
       [](const std::string& n) {
         return R"({"ch": "Mic", "output": ")" + n + R"(", "toMic": true})";
       }},
      {"set_monitor", "device",
       [](const std::string& n) { return R"({"device": ")" + n + R"(", "db": 0})"; }},
      {"set_mix_listen", "device",
       [](const std::string& n) { return R"({"device": ")" + n + R"(", "db": 0})"; }},
      {"sampler_set_output", "name",
       [](const std::string& n) { return R"({"name": ")" + n + R"("})"; }},
      {"set_app_output", "output",
       [](const std::string& n) { return R"({"pids": [], "output": ")" + n + R"("})"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    CommandRig rig;
    rig.manage_all();
    rig.end_session();
    auto refused = rig.answer(c.cmd, c.args(huge));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string("invalid args `") + c.key + "` for command `" + c.cmd +
                                   "`: a device name has at most 512 bytes; this one has " +
                                   std::to_string(huge.size()));
    auto taken = rig.answer(c.cmd, c.args(longest));
    EXPECT_TRUE(taken || !taken.error().starts_with("invalid args")) << taken.error();
  }
}

// add_plugin takes a plug-in's name and vendor no longer than its class record holds them (64
// UTF-16 units): a longer one, which comes from no plug-in, is refused with the limit and its
// length before the session sees it (16 MB of each once made rack.json and every status 33.5 MB).
TEST(CommandArgs, APlugInsNameAndVendorAreNoLongerThanAClassRecordHolds) {
  const std::string clef = "\xF0\x9D\x84\x9E";  // two UTF-16 units
  const auto times = [](const std::string& part, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  struct Row {
    std::string text;
    std::optional<std::size_t> refused_units;  // none: taken
  };
  const Row rows[] = {
      {std::string(16u << 20, 'n'), 16u << 20},
      {std::string(65, 'n'), 65},
      {std::string(64, 'n'), std::nullopt},
      {times("\xC3\xA9", 64), std::nullopt},  // 128 bytes, 64 units
      {times(clef, 32), std::nullopt},        // 128 bytes, 64 units
      {times(clef, 32) + "n", 65},
      {times(clef, 33), 66},
      {"", std::nullopt},
  };
  for (const char* key : {"name", "vendor"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(key) + " of " + std::to_string(row.text.size()) + " bytes");
      std::string name = "Gain", vendor = "Acme";
      (std::string_view(key) == "name" ? name : vendor) = row.text;
      std::string args = R"({"path": "C:\\VST3\\a.vst3", "cid": "AB", "name": )";
      base::json::append_escaped(args, name);
      args += R"(, "vendor": )";
      base::json::append_escaped(args, vendor);
      args += "}";
      CommandRig rig;
      rig.manage_all();
      if (row.refused_units) {
        // Without the session, a request that got through would be answered at once with
        // another text.
        rig.end_session();
        EXPECT_EQ(rig.answer("add_plugin", args),
                  std::unexpected(std::string("invalid args `") + key +
                                  "` for command `add_plugin`: a plug-in's name or vendor has "
                                  "at most 64 UTF-16 units, as its class record holds it; this "
                                  "one has " +
                                  std::to_string(*row.refused_units)));
        continue;
      }
      auto add = rig.call("add_plugin", args);
      std::thread task = rig.run_next_task_on_thread();
      ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
      auto queued = rig.take_session_commands();
      ASSERT_EQ(queued.size(), 1u);
      auto& a = std::get<SessionCommand::AddPlugin>(queued[0].value);
      EXPECT_EQ(a.slot.name, name);
      EXPECT_EQ(a.slot.vendor, vendor);
      a.reply.send(SessionOutcome{});
      task.join();
      EXPECT_EQ(add.slot->wait(), "null");
    }
  }
}

// A command that takes decibels: how its arguments are written, its range, and where the value
// it carried is read.
struct DecibelCommand {
  const char* cmd;
  const char* key;
  std::string (*args)(const std::string& db);
  // The range the command clamps to; none: it refuses what lies outside -200..200.
  std::optional<std::pair<float, float>> clamp;
  // The value that reached the worker (session or sampler), if any; a start's is read from
  // its request, which waits for an answer.
  std::optional<float> (*carried)(CommandRig& rig);
};

std::vector<DecibelCommand> decibel_commands() {
  auto session_db = [](CommandRig& rig) -> std::optional<float> {
    auto sent = rig.take_session_commands();
    if (sent.empty()) return std::nullopt;
    EXPECT_EQ(sent.size(), 1u);
    return std::visit(
        [](const auto& c) -> std::optional<float> {
          if constexpr (requires { c.db; }) return c.db;
          return std::nullopt;
        },
        sent.front().value);
  };
  return {
      {"set_gain",
       "db",
       [](const std::string& db) { return R"({"db": )" + db + "}"; },
       {},
       session_db},
      {"set_input_gain",
       "db",
       [](const std::string& db) { return R"({"db": )" + db + "}"; },
       {},
       session_db},
      {"set_mix_gain",
       "db",
       [](const std::string& db) {
         return R"({"ch": "Game", "db": )" + db + R"(, "muted": false})";
       },
       {},
       session_db},
      {"start",
       "gainDb",
       [](const std::string& db) {
         return R"({"input": "In", "output": "Out", "gainDb": )" + db +
                R"(, "inputGainDb": 0, "muted": false})";
       },
       {},
       nullptr},
      {"start",
       "inputGainDb",
       [](const std::string& db) {
         return R"({"input": "In", "output": "Out", "gainDb": 0, "inputGainDb": )" + db +
                R"(, "muted": false})";
       },
       {},
       nullptr},
      {"set_monitor", "db",
       [](const std::string& db) { return R"({"device": "Headset", "db": )" + db + "}"; },
       std::pair{-60.0f, 30.0f}, session_db},
      {"set_mix_listen", "db",
       [](const std::string& db) { return R"({"device": "Phones", "db": )" + db + "}"; },
       std::pair{-60.0f, 12.0f}, session_db},
      {"sampler_set_volume", "db", [](const std::string& db) { return R"({"db": )" + db + "}"; },
       std::pair{-60.0f, 12.0f},
       [](CommandRig& rig) -> std::optional<float> {
         auto sent = rig.sampler_rx.try_recv();
         if (!sent) return std::nullopt;
         // The sampler thread takes the level through its own clamp.
         return clamp_sampler_db(std::get<SamplerCmd::Volume>(sent->value).db, 0.0f);
       }},
  };
}

// Every command that takes decibels, given values no level can have: the gains without a range of
// their own (voice, input, channel mix, at every start) refuse them before anything is sent, the
// levels with a range (monitor, listen output, sampler) are clamped into it. Nothing that reaches
// a worker is beyond the range, not-a-number or an infinity (1e39 is an infinity as a 32-bit
// float; the conversion to a linear gain overflows from about 770.6 dB).
TEST(CommandArgs, DecibelsBeyondAnyLevelAreRefusedOrClamped) {
  const std::vector<DecibelCommand> commands = decibel_commands();
  struct Value {
    const char* json;
    bool number;
    std::optional<float> in_range;  // the value itself when -200..200
  };
  const Value values[] = {
      {"1e39", true, {}},      {"-1e39", true, {}},         {"800", true, {}},
      {"-800", true, {}},      {"771", true, {}},           {"1e308", true, {}},
      {"-1e308", true, {}},    {"3.4028235e38", true, {}},  {"200.5", true, {}},
      {"200", true, 200.0f},   {"-200", true, -200.0f},     {"-6.5", true, -6.5f},
      {"\"NaN\"", false, {}},  {"\"Infinity\"", false, {}}, {"null", false, {}},
      {"\"1e39\"", false, {}},
  };
  for (const DecibelCommand& c : commands) {
    for (const Value& v : values) {
      SCOPED_TRACE(std::string(c.cmd) + " " + c.key + " " + v.json);
      CommandRig rig;
      rig.manage_all();
      auto call = rig.call(c.cmd, c.args(v.json));
      ASSERT_TRUE(call.handled);
      if (std::string_view(c.cmd) == "start") {
        // A start that is taken waits for the session's answer, given here.
        std::thread task = rig.run_next_task_on_thread();
        if (v.in_range) {
          ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
          auto queued = rig.take_session_commands();
          ASSERT_EQ(queued.size(), 1u);
          auto& start = std::get<SessionCommand::Start>(queued[0].value);
          EXPECT_EQ(std::string_view(c.key) == "gainDb" ? start.gain_db : start.input_gain_db,
                    *v.in_range);
          start.reply.send(SessionOutcome{});
        }
        task.join();
        const auto r = call.slot->wait();
        if (v.in_range) {
          EXPECT_EQ(r, "null");
        } else {
          ASSERT_FALSE(r);
          EXPECT_TRUE(r.error().starts_with(std::string("invalid args `") + c.key +
                                            "` for command `start`: "))
              << r.error();
          EXPECT_TRUE(rig.take_session_commands().empty());
        }
        continue;
      }
      rig.run_tasks();
      const auto r = call.slot->wait();
      const auto carried = c.carried(rig);
      const std::string prefix =
          std::string("invalid args `") + c.key + "` for command `" + c.cmd + "`: ";
      if (!v.number) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
        EXPECT_FALSE(carried);
      } else if (c.clamp) {
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(carried.has_value());
        EXPECT_TRUE(std::isfinite(*carried));
        EXPECT_GE(*carried, c.clamp->first);
        EXPECT_LE(*carried, c.clamp->second);
        // Beyond the range (an infinity too) is the end of the range on that side.
        if (!v.in_range) {
          EXPECT_EQ(*carried, v.json[0] == '-' ? c.clamp->first : c.clamp->second);
        }
      } else if (v.in_range) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(carried, v.in_range);
      } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(prefix + "invalid value: ")) << r.error();
        EXPECT_TRUE(r.error().ends_with(", expected a gain from -200 to 200 dB")) << r.error();
        EXPECT_FALSE(carried) << "nothing reaches the session";
      }
    }
  }
}

// The refusal names the value as read and the range.
TEST(CommandArgs, DecibelRefusalsQuoteTheValueAndTheRange) {
  CommandRig rig;
  rig.manage_all();
  auto refusal = [&](const char* cmd, const char* args) {
    const auto r = rig.answer(cmd, args);
    return r ? std::string("(taken)") : r.error();
  };
  EXPECT_EQ(refusal("set_gain", R"({"db": 1e39})"),
            "invalid args `db` for command `set_gain`: invalid value: floating point `1e+39`, "
            "expected a gain from -200 to 200 dB");
  EXPECT_EQ(refusal("set_input_gain", R"({"db": 800})"),
            "invalid args `db` for command `set_input_gain`: invalid value: integer `800`, "
            "expected a gain from -200 to 200 dB");
}

// A refusal quotes at most a short beginning of a wrong value: a 4 MB string sent as `db` does
// not come back as a 4 MB text.
TEST(CommandArgs, ARefusalQuotesOnlyTheBeginningOfALongValue) {
  CommandRig rig;
  rig.manage_all();
  const std::string huge(4u << 20, 'x');
  const auto r = rig.answer("set_gain", R"({"db": ")" + huge + R"("})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `db` for command `set_gain`: invalid type: string \"" +
                           std::string(64, 'x') + "\"\u2026 (4194304 bytes), expected f32");
  // A cut never splits a character: 63 ASCII bytes, then two-byte characters.
  const std::string mixed = std::string(63, 'a') + "\u00e9\u00e9\u00e9";
  const auto m = rig.answer("set_gain", R"({"db": ")" + mixed + R"("})");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find("string \"" + std::string(63, 'a') + "\"\u2026 (69 bytes)"),
            std::string::npos)
      << m.error();
  // A short value is quoted whole, as before.
  const auto s = rig.answer("set_gain", R"({"db": "3"})");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(),
            "invalid args `db` for command `set_gain`: invalid type: string \"3\", expected f32");
}

// Every command that takes a path refuses one with a NUL character in it (the system would end
// the path there: "good.wav\0/../../etc/passwd" plays good.wav, while the rest is shown and
// stored), before anything is sent, stored or opened.
TEST(CommandArgs, PathsWithANulCharacterAreRefused) {
  const std::string nul_path = R"("/home/u/good.wav\u0000/../../etc/passwd")";
  struct Case {
    const char* cmd;
    const char* key;
    std::string args;
  };
  const Case cases[] = {
      {"set_filters_folder", "path", R"({"path": )" + nul_path + "}"},
      {"set_vst2_folder", "path", R"({"path": )" + nul_path + "}"},
      {"restore_backup", "path", R"({"path": )" + nul_path + "}"},
      {"add_plugin", "path",
       R"({"path": )" + nul_path + R"(, "cid": "c", "name": "n", "vendor": "v"})"},
      {"sampler_assign", "path", R"({"bank": 0, "pad": 1, "path": )" + nul_path + "}"},
      {"backup_now", "dir", R"({"dir": )" + nul_path + R"(, "ui": {}})"},
      {"backup_info", "extra", R"({"extra": )" + nul_path + "}"},
      {"sealed_save", "path", R"({"path": )" + nul_path + R"(, "password": "pw", "ui": {}})"},
      {"sealed_open", "path", R"({"path": )" + nul_path + R"(, "password": "pw"})"},
      {"app_icons", "exes", R"({"exes": ["/usr/bin/ok", )" + nul_path + "]}"},
  };
  const std::set<std::string> path_commands = [&] {
    std::set<std::string> names;
    for (const Case& c : cases) names.insert(c.cmd);
    return names;
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    CommandRig rig;
    rig.manage_all();
    // Without their workers, a request that got through would be answered at once with another
    // text.
    rig.end_session();
    { auto gone = std::move(rig.sampler_rx); }
    const Settings before = load_settings();
    const auto r = rig.answer(c.cmd, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("invalid args `") + c.key + "` for command `" + c.cmd +
                             "`: a path cannot contain the NUL character (U+0000)");
    EXPECT_EQ(load_settings().filters_dir, before.filters_dir);
    EXPECT_EQ(load_settings().vst2_dir, before.vst2_dir);
  }
  // Every argument of the table that names a file or a folder is one of the cases above.
  for (const CommandSpec& spec : command_table()) {
    for (const ArgSpec& arg : spec.args) {
      if (arg.check == ArgCheck::Path) {
        EXPECT_TRUE(path_commands.contains(std::string(spec.name))) << spec.name;
      }
    }
  }
  for (const std::string& name : path_commands) {
    const CommandSpec* spec = find_command(name);
    ASSERT_NE(spec, nullptr);
    EXPECT_TRUE(std::any_of(spec->args.begin(), spec->args.end(), [](const ArgSpec& a) {
      return a.check == ArgCheck::Path;
    })) << name;
  }
}

// What reaches the session for the fire-and-forget commands, including the two clamps.
TEST(SessionRequests, PayloadsAndClamps) {
  CommandRig rig;
  rig.manage_all();
  EXPECT_EQ(rig.answer("set_monitor", R"({"device": "Headset", "db": 45})"), "null");
  EXPECT_EQ(rig.answer("set_monitor", R"({"db": -100})"), "null");
  EXPECT_EQ(rig.answer("set_monitor", R"({"device": null, "db": 3.5})"), "null");
  EXPECT_EQ(rig.answer("set_mix_listen", R"({"device": "Phones", "db": 20})"), "null");
  EXPECT_EQ(rig.answer("set_mix_listen", R"({"db": -75})"), "null");
  EXPECT_EQ(rig.answer("set_gain", R"({"db": 50})"), "null");
  EXPECT_EQ(rig.answer("set_ai_focus_amount", R"({"amount": 2})"), "null");
  EXPECT_EQ(rig.answer("remove_plugin", R"({"index": 2, "mix": "Mic"})"), "null");
  EXPECT_EQ(rig.answer("set_bypass", R"({"index": 1, "bypass": true})"), "null");
  EXPECT_EQ(rig.answer("move_plugin", R"({"index": 3, "delta": 0})"), "null");
  EXPECT_EQ(rig.answer("set_mix", R"({"ch": "Game", "output": "", "toMic": true})"), "null");
  EXPECT_EQ(rig.answer("stop", "\"not an object\""), "null");
  auto sent = rig.take_session_commands();
  ASSERT_EQ(sent.size(), 12u);
  auto monitor = [&](std::size_t i) { return std::get<SessionCommand::SetMonitor>(sent[i].value); };
  EXPECT_EQ(monitor(0).device, "Headset");
  EXPECT_EQ(monitor(0).db, 30.0f);
  EXPECT_EQ(monitor(1).device, std::nullopt);
  EXPECT_EQ(monitor(1).db, -60.0f);
  EXPECT_EQ(monitor(2).db, 3.5f);
  auto listen = [&](std::size_t i) {
    return std::get<SessionCommand::SetMixListen>(sent[i].value);
  };
  EXPECT_EQ(listen(3).device, "Phones");
  EXPECT_EQ(listen(3).db, 12.0f);
  EXPECT_EQ(listen(4).db, -60.0f);
  EXPECT_EQ(std::get<SessionCommand::SetGain>(sent[5].value).db, 50.0f);
  EXPECT_EQ(std::get<SessionCommand::SetFocusAmount>(sent[6].value).amount, 2.0f);
  const auto& remove = std::get<SessionCommand::RemovePlugin>(sent[7].value);
  EXPECT_EQ(remove.mix, "Mic");
  EXPECT_EQ(remove.index, 2u);
  const auto& bypass = std::get<SessionCommand::SetBypass>(sent[8].value);
  EXPECT_EQ(bypass.mix, std::nullopt);
  EXPECT_TRUE(bypass.bypass);
  EXPECT_EQ(std::get<SessionCommand::MovePlugin>(sent[9].value).delta, 0);
  const auto& mix = std::get<SessionCommand::SetMix>(sent[10].value);
  EXPECT_EQ(mix.ch, "Game");
  EXPECT_EQ(mix.output, "");
  EXPECT_TRUE(mix.to_mic);
  EXPECT_TRUE(std::holds_alternative<SessionCommand::Stop>(sent[11].value));
}

// With the session thread gone every session command is answered at once with its text.
TEST(SessionRequests, SessionGoneRejectsAtOnce) {
  CommandRig rig;
  rig.manage_all();
  rig.end_session();
  const std::pair<const char*, const char*> calls[] = {
      {"stop", "{}"},
      {"set_gain", R"({"db": 1})"},
      {"set_input_gain", R"({"db": 1})"},
      {"set_muted", R"({"muted": true})"},
      {"set_ai_focus", R"({"on": true})"},
      {"set_ai_focus_amount", R"({"amount": 0.5})"},
      {"set_bypass", R"({"index": 0, "bypass": true})"},
      {"remove_plugin", R"({"index": 0})"},
      {"move_plugin", R"({"index": 0, "delta": 1})"},
      {"set_mix", R"({"ch": "Mic", "output": "x", "toMic": false})"},
      {"set_mix_gain", R"({"ch": "Mic", "db": 0, "muted": false})"},
      {"set_monitor", R"({"db": 0})"},
      {"set_mix_listen", R"({"db": 0})"},
      {"start", R"({"input": "a", "output": "b", "gainDb": 0, "inputGainDb": 0, "muted": false})"},
      {"add_plugin", R"({"path": "p", "cid": "c", "name": "n", "vendor": "v"})"},
      {"filter_params", R"({"index": 0})"},
      {"set_quick", R"({"index": 0, "id": 1, "value": 0.5})"},
  };
  for (auto [cmd, args] : calls)
    EXPECT_EQ(rig.answer(cmd, args), std::unexpected(std::string("the engine did not respond")))
        << cmd;
  EXPECT_EQ(rig.answer("open_editor", R"({"index": 0, "input": null})"),
            std::unexpected(std::string("the plugin window did not open")));
  EXPECT_EQ(rig.clock.sleepers(), 0u);
}

// A stalled session: the call is rejected when its wait has passed on the fake clock and the
// session's late reply is discarded.
TEST(SessionRequests, StalledSessionTimesOutAndTheLateReplyIsDiscarded) {
  struct Case {
    const char* cmd;
    const char* args;
    std::chrono::seconds wait;
    const char* text;
  };
  const Case cases[] = {
      {"start", R"({"input": "a", "output": "b", "gainDb": 1, "inputGainDb": 2, "muted": true})",
       60s, "the engine did not respond"},
      {"add_plugin", R"({"path": "p", "cid": "c", "name": "n", "vendor": "v"})", 60s,
       "the engine did not respond"},
      {"open_editor", R"({"index": 1})", 20s, "the plugin window did not open"},
      {"filter_params", R"({"index": 1})", 20s, "the engine did not respond"},
      {"set_quick", R"({"index": 1, "id": 7, "value": 0.5})", 20s, "the engine did not respond"},
  };
  for (const Case& c : cases) {
    CommandRig rig;
    rig.manage_all();
    auto call = rig.call(c.cmd, c.args);
    auto worker = rig.run_next_task_on_thread();
    ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
    rig.clock.advance(c.wait - 1s);
    auto queued = rig.take_session_commands();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_FALSE(call.slot->answered()) << c.cmd;
    rig.clock.advance(1s);
    EXPECT_EQ(call.slot->wait(), std::unexpected(std::string(c.text))) << c.cmd;
    worker.join();
    // The session gets to the request late: its reply goes nowhere.
    std::visit(
        [&](auto& r) {
          if constexpr (requires { r.reply; }) {
            using R = std::decay_t<decltype(r.reply)>;
            if constexpr (std::is_same_v<R, base::ReplySender<SessionOutcome>>) {
              EXPECT_FALSE(r.reply.send(SessionOutcome{}));
            } else if constexpr (std::is_same_v<
                                     R, base::ReplySender<std::expected<Quick, std::string>>>) {
              EXPECT_FALSE(r.reply.send(Quick{}));
            } else if constexpr (std::is_same_v<R, base::ReplySender<std::expected<
                                                       std::vector<Quick>, std::string>>>) {
              EXPECT_FALSE(r.reply.send(std::vector<Quick>{}));
            } else {
              ADD_FAILURE() << "unexpected request from " << c.cmd;
            }
          } else {
            ADD_FAILURE() << "no reply in " << c.cmd;
          }
        },
        queued[0].value);
    std::lock_guard lock(call.slot->mutex);
    EXPECT_EQ(call.slot->answers, 1);
  }
}

Quick quick(std::uint32_t id, double value) {
  return Quick{id, "Mix", value, "50 %"};
}

TEST(SessionRequests, TwoSetQuickInFlightGetTheirOwnAnswers) {
  CommandRig rig;
  rig.manage_all();
  auto first = rig.call("set_quick", R"({"index": 0, "id": 1, "value": 0.25})");
  auto second = rig.call("set_quick", R"({"index": 0, "id": 2, "value": 0.75, "mix": "Game"})");
  auto t1 = rig.run_next_task_on_thread();
  auto t2 = rig.run_next_task_on_thread();
  ASSERT_TRUE(rig.clock.wait_for_sleepers(2));
  auto queued = rig.take_session_commands();
  ASSERT_EQ(queued.size(), 2u);
  // Answered in the other order, each on its own request's reply.
  for (auto it = queued.rbegin(); it != queued.rend(); ++it) {
    auto& r = std::get<SessionCommand::SetQuick>(it->value);
    EXPECT_TRUE(r.reply.send(quick(r.id, r.value)));
  }
  t1.join();
  t2.join();
  EXPECT_EQ(first.slot->wait(), R"({"id":1,"title":"Mix","value":0.25,"text":"50 %"})");
  EXPECT_EQ(second.slot->wait(), R"({"id":2,"title":"Mix","value":0.75,"text":"50 %"})");
  // The two tasks may queue in either order; the second call's request names its channel.
  for (auto& q : queued) {
    auto& r = std::get<SessionCommand::SetQuick>(q.value);
    EXPECT_EQ(r.mix, r.id == 2 ? std::optional<std::string>("Game") : std::nullopt);
  }
}

TEST(SessionRequests, RepliesAndPayloads) {
  CommandRig rig;
  rig.manage_all();
  // The session's own failure text passes unchanged; success answers null.
  auto start = rig.call("start", R"({"input": "Mic", "output": "Out", "gainDb": 1.5,
                                     "inputGainDb": -3, "muted": false})");
  auto t = rig.run_next_task_on_thread();
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
  auto queued = rig.take_session_commands();
  ASSERT_EQ(queued.size(), 1u);
  auto& s = std::get<SessionCommand::Start>(queued[0].value);
  EXPECT_EQ(s.input, "Mic");
  EXPECT_EQ(s.output, "Out");
  EXPECT_EQ(s.gain_db, 1.5f);
  EXPECT_EQ(s.input_gain_db, -3.0f);
  EXPECT_FALSE(s.muted);
  s.reply.send(std::unexpected(std::string("voice input: audio device not found: Mic")));
  t.join();
  EXPECT_EQ(start.slot->wait(),
            std::unexpected(std::string("voice input: audio device not found: Mic")));

  auto add = rig.call("add_plugin", R"({"path": "C:\\VST3\\a.vst3", "cid": "AB", "name": "A",
                                        "vendor": "V", "mix": "Game"})");
  t = rig.run_next_task_on_thread();
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
  queued = rig.take_session_commands();
  ASSERT_EQ(queued.size(), 1u);
  auto& a = std::get<SessionCommand::AddPlugin>(queued[0].value);
  EXPECT_EQ(a.mix, "Game");
  EXPECT_EQ(a.slot.path, std::filesystem::path("C:\\VST3\\a.vst3"));
  EXPECT_EQ(a.slot.cid, "AB");
  EXPECT_FALSE(a.slot.bypass);
  EXPECT_TRUE(a.slot.state_b64.empty());
  EXPECT_FALSE(a.slot.quick);
  a.reply.send(SessionOutcome{});
  t.join();
  EXPECT_EQ(add.slot->wait(), "null");

  auto params = rig.call("filter_params", R"({"index": 4})");
  t = rig.run_next_task_on_thread();
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
  queued = rig.take_session_commands();
  ASSERT_EQ(queued.size(), 1u);
  std::get<SessionCommand::FilterParams>(queued[0].value).reply.send(std::vector<Quick>{});
  t.join();
  EXPECT_EQ(params.slot->wait(), "[]");
}

TEST(EngineCommands, AsioReadyAndScan) {
  CommandRig rig;
  rig.manage_all();
  // While a graph runs the driver is not probed.
  rig.session_shared->status.running = true;
  EXPECT_EQ(rig.answer("asio_ready"), "false");
  EXPECT_EQ(rig.probes, 0);
  rig.session_shared->status.running = false;
  EXPECT_EQ(rig.answer("asio_ready"), "true");
  rig.probe_ready = false;
  EXPECT_EQ(rig.answer("asio_ready"), "false");
  rig.probe_throws = true;
  EXPECT_EQ(rig.answer("asio_ready"), "false");
  EXPECT_EQ(rig.probes, 3);

  EXPECT_EQ(rig.answer("scan_plugins", R"({"rescan": false})"),
            R"({"modules":3,"usable":5,"failed":1,"seconds":0.25})");
  rig.scan_result = std::unexpected(std::string("scan-cache.json: access denied"));
  EXPECT_EQ(rig.answer("scan_plugins", R"({"rescan": true})"),
            std::unexpected(std::string("scan-cache.json: access denied")));
  EXPECT_FALSE(rig.answer("scan_plugins", "{}"));
  EXPECT_EQ(rig.scans, (std::vector<bool>{false, true}));
}

// Whatever a command task throws, the page gets an answer, and the next call runs as usual.
TEST(EngineCommands, ATaskThatThrowsIsAnsweredAndTheNextCallWorks) {
  CommandRig rig;
  rig.manage_all();
  auto& services = rig.dispatcher->services();
  const auto working = services.scan_plugins;
  struct Row {
    const char* what;
    std::function<void()> fault;
    const char* answer;
  };
  const Row rows[] = {
      {"std::exception", [] { throw std::runtime_error("scan cache lost"); },
       "scan_plugins failed: scan cache lost"},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, "scan_plugins failed: std::bad_alloc"},
      {"not a std::exception", [] { throw 42; }, "scan_plugins failed: unknown error"},
  };
  for (const Row& r : rows) {
    services.scan_plugins = [fault =
                                 r.fault](bool) -> std::expected<rack::ScanSummary, std::string> {
      fault();
      return std::unexpected(std::string("not reached"));
    };
    auto c = rig.call("scan_plugins", R"({"rescan": false})");
    ASSERT_TRUE(c.handled);
    rig.run_tasks();
    ASSERT_TRUE(c.slot->answered()) << r.what;
    EXPECT_EQ(c.slot->wait(), std::unexpected(std::string(r.answer))) << r.what;
    EXPECT_EQ(c.slot->answers, 1) << r.what;
    services.scan_plugins = working;
    EXPECT_EQ(rig.answer("scan_plugins", R"({"rescan": false})"),
              R"({"modules":3,"usable":5,"failed":1,"seconds":0.25})")
        << r.what;
  }
}

}  // namespace
}  // namespace quorvel::studio::commands
