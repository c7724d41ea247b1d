// The application audio commands over fake engine and icon services: argument reading, reply
// texts, and that only listed processes can be moved.
#include <gtest/gtest.h>

#include <stdexcept>

#include "quorvel/studio/commands/app_audio.hpp"
#include "quorvel/studio/commands/command_args.hpp"
#include "quorvel/studio/commands/dispatcher.hpp"

namespace quorvel::studio::commands {
namespace {

namespace json = base::json;
using engine::AudioApp;
using engine::EngineError;

// One command with its arguments read by the command table's readers, as the dispatcher does.
CommandAnswer run(AppAudioCommands& c, std::string_view cmd, std::string_view args_json) {
  // An unknown name is reported and answered with an error before any argument is read, because
  // the last branch below would otherwise take it for set_app_output.
  const CommandSpec* spec = find_command(cmd);
  EXPECT_NE(spec, nullptr) << cmd;
  if (spec == nullptr) return std::unexpected(std::string("no such command"));
  const ArgBody body = arg_body(args_json, false);
  // This branch does not touch body, so audio_apps accepts stray keys such as "ignored" without
  // complaint.
  if (cmd == "audio_apps") return c.audio_apps();
  if (cmd == "app_icons") {
    auto args = read_args<ExesArgs>(body, cmd);
    if (!args) return std::unexpected(args.error());
    return c.app_icons(args->exes);
  }
  // Any other name in the table lands here, so a further command needs its own branch above this
  // line.
  auto args = read_args<AppOutputArgs>(body, cmd);
  if (!args) return std::unexpected(args.error());
  return c.set_app_output(args->pids, args->output);
}

// The services made here capture this, so a Fixture must stay in place and outlive the commands it
// makes. They read its fields at call time: a test can change apps or set_result after make() and
// the next call sees the new value.
struct Fixture {
  std::expected<std::vector<AudioApp>, EngineError> apps = std::vector<AudioApp>{};
  // The text of each lookup, recorded before matching, so lookups that fail are counted too.
  std::vector<std::string> finds;
  // One entry per set_endpoint call: the pids in the order given and the endpoint id, where
  // nullopt stands for a release. The entry is added even when set_result is an error.
  std::vector<std::pair<std::vector<std::uint32_t>, std::optional<std::string>>> sets;
  std::expected<void, EngineError> set_result{};
  std::vector<std::vector<std::string>> icon_calls;
  bool icons_throw = false;

  AppAudioCommands make() {
    AppAudioServices s;
    s.list_apps = [this] { return apps; };
    s.find_endpoint =
        [this](engine::Direction d,
               std::string_view text) -> std::expected<engine::EndpointInfo, EngineError> {
      EXPECT_EQ(d, engine::Direction::Render);
      finds.emplace_back(text);
      // Two endpoints let a text match one, none or several, and the engine's real match_endpoint
      // decides which: "Game" picks index 1, while "Headset" picks nothing and its error is passed
      // on.
      std::vector<engine::EndpointInfo> list(2);
      list[0].id = "{id-speakers}";
      list[0].name = "Speakers";
      list[1].id = "{id-game}";
      list[1].name = "Game (X)";
      auto index = engine::match_endpoint(list, d, text);
      if (!index) return std::unexpected(index.error());
      return list[*index];
    };
    s.set_endpoint = [this](std::span<const std::uint32_t> pids,
                            std::optional<std::string_view> id) {
      // The span and the string view are copied into owned values, since what they point at may be
      // gone by the time a test looks at the record.
      sets.emplace_back(std::vector<std::uint32_t>(pids.begin(), pids.end()),
                        id ? std::optional<std::string>(*id) : std::nullopt);
      return set_result;
    };
    s.extract_icons = [this](std::span<const std::string> paths) {
      // Throws before the call is recorded, so a failed extraction leaves no entry in icon_calls.
      if (icons_throw) throw std::runtime_error("shell gone");
      icon_calls.emplace_back(paths.begin(), paths.end());
      icons::IconMap m;
      // The file ending decides the answer: .exe paths get an icon text and others get nullopt. A
      // path given twice writes the same key twice and so yields one entry.
      for (const auto& p : paths)
        m[p] = p.ends_with(".exe") ? std::optional<std::string>("data:x") : std::nullopt;
      return m;
    };
    return AppAudioCommands(std::move(s));
  }
};

// Two pids, two outputs and a chosen one, so that the list-valued fields of the reply show their
// separators.
const AudioApp chrome{
    "Google Chrome", "C:\\Apps\\chrome.exe", {10, 11}, {"Speakers", "Game (X)"}, "Game (X)"};
// Quotes in the name and the path make the reply escape them beside the backslashes, and the
// absent choice has to come out as null.
const AudioApp tool{"tool \"x\"", "C:\\Tools\\tool \"x\".exe", {20}, {"Speakers"}, std::nullopt};

TEST(AppAudioCommands, AudioAppsReply) {
  Fixture f;
  auto c = f.make();
  EXPECT_EQ(run(c, "audio_apps", "{}"), "[]");
  f.apps = std::vector<AudioApp>{chrome, tool};
  auto c2 = f.make();
  EXPECT_EQ(run(c2, "audio_apps", ("{\"ignored\": 1}")),
            "[{\"name\":\"Google Chrome\",\"exe\":\"C:\\\\Apps\\\\chrome.exe\",\"pids\":[10,11],"
            "\"playing_on\":[\"Speakers\",\"Game (X)\"],\"chosen\":\"Game (X)\"},"
            "{\"name\":\"tool \\\"x\\\"\",\"exe\":\"C:\\\\Tools\\\\tool \\\"x\\\".exe\","
            "\"pids\":[20],\"playing_on\":[\"Speakers\"],\"chosen\":null}]");
  // 0x80004005 lies above the largest signed 32-bit value, hence the cast. The reply must print it
  // back as the same eight hex digits, not as a negative number.
  f.apps = std::unexpected(EngineError::os({static_cast<std::int32_t>(0x80004005), ""}));
  auto c3 = f.make();
  EXPECT_EQ(run(c3, "audio_apps", "{}"), std::unexpected(std::string("WASAPI: 0x80004005")));
}

// Each case gets a fresh fixture, so the empty records checked at the end belong to that case
// alone.
TEST(AppAudioCommands, SetAppOutputArguments) {
  // A prefix ending in ": " fixes just the start of the message; the two without it must match in
  // full. 4294967296 is 2^32, one more than a 32-bit pid can hold, and an array in place of the
  // object reads as a missing key.
  const std::pair<const char*, const char*> cases[] = {
      {"{}",
       "invalid args `pids` for command `set_app_output`: command set_app_output missing required "
       "key pids"},
      {"[1]",
       "invalid args `pids` for command `set_app_output`: command set_app_output missing required "
       "key pids"},
      {"{\"pids\": null}", "invalid args `pids` for command `set_app_output`: "},
      {"{\"pids\": \"10\"}", "invalid args `pids` for command `set_app_output`: "},
      {"{\"pids\": [-1]}", "invalid args `pids` for command `set_app_output`: "},
      {"{\"pids\": [4294967296]}", "invalid args `pids` for command `set_app_output`: "},
      {"{\"pids\": [1.5]}", "invalid args `pids` for command `set_app_output`: "},
      {"{\"pids\": [10], \"output\": 5}", "invalid args `output` for command `set_app_output`: "},
  };
  for (auto [args, prefix] : cases) {
    Fixture f;
    f.apps = std::vector<AudioApp>{chrome};
    auto c = f.make();
    // Process 10 is listed first, so that the refusal comes from reading the arguments and not
    // from the check against the list.
    ASSERT_TRUE(run(c, "audio_apps", "{}"));
    auto r = run(c, "set_app_output", (args));
    ASSERT_FALSE(r) << args;
    if (std::string_view(prefix).ends_with(": ")) {
      // The JSON reader's type or range message follows.
      EXPECT_TRUE(r.error().starts_with(prefix)) << args << " -> " << r.error();
      // The reader must add a reason of its own; the bare prefix is not enough.
      EXPECT_GT(r.error().size(), std::string_view(prefix).size()) << args;
    } else {
      EXPECT_EQ(r.error(), prefix) << args;
    }
    // Bad arguments must stop the command before it looks up or sets anything.
    EXPECT_TRUE(f.finds.empty() && f.sets.empty()) << args;
  }
}

TEST(AppAudioCommands, SetAppOutputMovesAndReleases) {
  Fixture f;
  f.apps = std::vector<AudioApp>{chrome, tool};
  auto c = f.make();
  ASSERT_TRUE(run(c, "audio_apps", "{}"));

  // Part of a name is enough: "Game" matches "Game (X)", and what reaches set_endpoint is that
  // endpoint's id, not its name.
  EXPECT_EQ(run(c, "set_app_output", ("{\"pids\": [11, 10], \"output\": \"Game\"}")), "null");
  EXPECT_EQ(f.finds, (std::vector<std::string>{"Game"}));
  ASSERT_EQ(f.sets.size(), 1u);
  EXPECT_EQ(f.sets[0].first, (std::vector<std::uint32_t>{11, 10}));  // order as received
  EXPECT_EQ(f.sets[0].second, "{id-game}");

  // Null (or missing) output releases without any lookup.
  EXPECT_EQ(run(c, "set_app_output", ("{\"pids\": [20], \"output\": null}")), "null");
  EXPECT_EQ(run(c, "set_app_output", ("{\"pids\": [20]}")), "null");
  // Still the one lookup from the first move, after two releases.
  EXPECT_EQ(f.finds.size(), 1u);
  ASSERT_EQ(f.sets.size(), 3u);
  EXPECT_EQ(f.sets[1].second, std::nullopt);
  EXPECT_EQ(f.sets[2].second, std::nullopt);

  // An empty pid list still looks the endpoint up.
  EXPECT_EQ(run(c, "set_app_output", ("{\"pids\": [], \"output\": \"Speakers\"}")), "null");
  // The call goes through with no pids rather than being skipped or refused.
  EXPECT_EQ(f.sets.back().first, std::vector<std::uint32_t>{});
}

// A listed process is used throughout, so that each error comes from the lookup or from
// set_endpoint.
TEST(AppAudioCommands, SetAppOutputLookupAndPolicyFailures) {
  Fixture f;
  f.apps = std::vector<AudioApp>{chrome};
  auto c = f.make();
  ASSERT_TRUE(run(c, "audio_apps", "{}"));
  // The message carries the direction and the text as asked for.
  EXPECT_EQ(run(c, "set_app_output", ("{\"pids\": [10], \"output\": \"Headset\"}")),
            std::unexpected(std::string("audio device not found: Render \"Headset\"")));
  EXPECT_EQ(run(c, "set_app_output", ("{\"pids\": [10], \"output\": \"\"}")),
            std::unexpected(std::string("device name is ambiguous: Speakers | Game (X)")));
  // Both lookups failed, so set_endpoint must not have been reached.
  EXPECT_TRUE(f.sets.empty());

  // Changed after make(), which works because the fake returns the fixture's current value. The
  // release that follows needs no lookup, so the error can come just from set_endpoint.
  f.set_result = std::unexpected(EngineError::os({static_cast<std::int32_t>(0x80070005), ""}));
  EXPECT_EQ(run(c, "set_app_output", ("{\"pids\": [10], \"output\": null}")),
            std::unexpected(std::string("WASAPI: 0x80070005")));
}

// The commands remember the pids from the last audio_apps reply. That the service would list
// process 10 does not count until audio_apps has run.
TEST(AppAudioCommands, SetAppOutputOnlyForListedProcesses) {
  Fixture f;
  f.apps = std::vector<AudioApp>{chrome};
  auto c = f.make();
  // Nothing listed yet: no process can be moved.
  EXPECT_EQ(run(c, "set_app_output", ("{\"pids\": [10], \"output\": null}")),
            std::unexpected(std::string("process 10 is not in the application list")));
  ASSERT_TRUE(run(c, "audio_apps", "{}"));
  // One unlisted pid refuses the whole request: 10 is listed and 4 is not, so neither is moved.
  EXPECT_EQ(run(c, "set_app_output", ("{\"pids\": [10, 4], \"output\": \"Game\"}")),
            std::unexpected(std::string("process 4 is not in the application list")));
  // The list check comes before the endpoint lookup, so a refused request leaves no trace in
  // either record.
  EXPECT_TRUE(f.finds.empty() && f.sets.empty());
  // A newer list replaces the older one.
  f.apps = std::vector<AudioApp>{tool};
  ASSERT_TRUE(run(c, "audio_apps", "{}"));
  // Process 10 was in the first list but is missing from the second, so it can no longer be moved.
  EXPECT_FALSE(run(c, "set_app_output", ("{\"pids\": [10]}")));
  EXPECT_EQ(run(c, "set_app_output", ("{\"pids\": [20]}")), "null");
}

TEST(AppAudioCommands, AppIcons) {
  Fixture f;
  auto c = f.make();
  EXPECT_EQ(run(c, "app_icons", ("{\"exes\": []}")), "{}");
  // The duplicate path appears once in the reply, and the keys come out in sorted order: a.dll
  // stands before b.exe although it was asked for second.
  EXPECT_EQ(
      run(c, "app_icons", ("{\"exes\": [\"C:\\\\b.exe\", \"C:\\\\a.dll\", \"C:\\\\b.exe\"]}")),
      "{\"C:\\\\a.dll\":null,\"C:\\\\b.exe\":\"data:x\"}");
  auto missing = run(c, "app_icons", ("{}"));
  EXPECT_EQ(missing, std::unexpected(std::string(
                         "invalid args `exes` for command `app_icons`: command app_icons missing "
                         "required key exes")));
  // A wrong element type inside the array is reported against the argument exes as a whole.
  auto wrong = run(c, "app_icons", ("{\"exes\": [1]}"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("invalid args `exes` for command `app_icons`: "));
  // An exception from the icon service must not escape the command. It becomes an empty object, a
  // success without icons, not an error.
  f.icons_throw = true;
  EXPECT_EQ(run(c, "app_icons", ("{\"exes\": [\"C:\\\\b.exe\"]}")), "{}");
}

}  // namespace
}  // namespace quorvel::studio::commands
