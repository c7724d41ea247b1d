// The page's sampler commands: the status answer, the actions that only post, the assignment's
// wait and its texts, and opening the Sounds folder.
#include <gtest/gtest.h>

#include "commands_rig.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/studio/commands/sampler_commands.hpp"
#ifndef _WIN32
#include "tests/fixtures/sampler/sampler_rig.hpp"
#endif

namespace quorvel::studio::commands {
namespace {

using namespace std::chrono_literals;
using testing::CommandRig;

// The sampler commands through the dispatcher, on a Sampler state whose queue the test reads.
struct Posted : CommandRig {
  Posted() { manage_all(); }
  SamplerCmd next() {
    auto c = sampler_rx.try_recv();
    EXPECT_TRUE(c);
    return c ? std::move(*c) : SamplerCmd{SamplerCmd::StopAll{}};
  }
  void publish(const SamplerStatus& status) {
    std::lock_guard lock(sampler_shared->mutex);
    sampler_shared->status = status;
  }
};

// The answer is written once per distinct status: every change shows at the next poll, and a
// status that comes back to an earlier one answers as it did then.
TEST(SamplerCommands, StatusAnswerFollowsEveryChange) {
  Posted p;
  const CommandAnswer first = p.answer("sampler_status");
  const auto publish = [&](float volume_db, std::string folder) {
    std::lock_guard lock(p.sampler_shared->mutex);
    p.sampler_shared->status.volume_db = volume_db;
    p.sampler_shared->status.folder = std::move(folder);
  };
  struct Case {
    float volume_db;
    const char* folder;
    const char* shows;
  } cases[] = {{-6.5f, "", R"("volume_db":-6.5,)"},
               {-6.5f, "C:\\Sounds", R"("folder":"C:\\Sounds")"},
               {0.0f, "", R"("volume_db":0.0,"folder":"")"}};
  for (const Case& c : cases) {
    publish(c.volume_db, c.folder);
    const CommandAnswer now = p.answer("sampler_status");
    ASSERT_TRUE(now);
    EXPECT_NE(now->find(c.shows), std::string::npos) << *now;
    EXPECT_EQ(now, p.answer("sampler_status"));
  }
  EXPECT_EQ(p.answer("sampler_status"), first);
}

TEST(SamplerCommands, StatusBeforeTheFirstPublication) {
  Posted p;
  EXPECT_EQ(p.answer("sampler_status"),
            CommandAnswer(R"({"bank":0,"pads":[],"output":"","output_open":false,)"
                          R"("volume_db":0.0,"folder":"","error":null})"));
}

TEST(SamplerCommands, StatusGolden) {
  SamplerStatus s;
  s.bank = 2;
  s.pads.resize(3);
  s.pads[0][0] = PadStatus{"horn", R"(C:\Sounds\horn.wav)", 1.5f, true, false, std::nullopt};
  s.pads[1][3] = PadStatus{"long", "/s/long \"x\".ogg", 120.0f, false, true, std::nullopt};
  s.pads[2][1] = PadStatus{"gone", "/s/gone.wav", 0.0f, false, false, "file not found"};
  s.pads[2][2].seconds = std::numeric_limits<float>::quiet_NaN();
  s.output = "Sample (TC-HELICON GoXLR)";
  s.output_open = true;
  s.volume_db = -6.5f;
  s.folder = R"(C:\Users\u\AppData\Local\VESKO DUO\Sounds)";
  s.error = "Pad C2: file not found";
  const std::string empty =
      R"({"name":null,"path":null,"seconds":0.0,"playing":false,"cut":false,"error":null})";
  const std::string expected =
      R"({"bank":2,"pads":[[)"
      R"({"name":"horn","path":"C:\\Sounds\\horn.wav","seconds":1.5,"playing":true,"cut":false,"error":null},)" +
      empty + "," + empty + "," + empty + "],[" + empty + "," + empty + "," + empty + "," +
      R"({"name":"long","path":"/s/long \"x\".ogg","seconds":120.0,"playing":false,"cut":true,"error":null}],[)" +
      empty + "," +
      R"({"name":"gone","path":"/s/gone.wav","seconds":0.0,"playing":false,"cut":false,"error":"file not found"},)" +
      R"({"name":null,"path":null,"seconds":null,"playing":false,"cut":false,"error":null},)" +
      empty +
      R"j(]],"output":"Sample (TC-HELICON GoXLR)","output_open":true,"volume_db":-6.5,)j"
      R"("folder":"C:\\Users\\u\\AppData\\Local\\VESKO DUO\\Sounds","error":"Pad C2: file not found"})";
  Posted p;
  p.publish(s);
  EXPECT_EQ(p.answer("sampler_status"), CommandAnswer(expected));

  base::json::Writer w;
  w.begin_object();
  w.key("a");
  w.u64(1);
  write_folder_field(w, "x\"\\y");
  w.end_object();
  EXPECT_EQ(w.buffer(), R"({"a":1,"folder":"x\"\\y"})");
}

TEST(SamplerCommands, ActionsPostWithoutChecksAndAnswerNull) {
  Posted p;
  EXPECT_EQ(p.answer("sampler_pad", R"({"bank": 5, "pad": 9})"), CommandAnswer("null"));
  EXPECT_EQ(p.answer("sampler_bank", R"({"bank": 7})"), CommandAnswer("null"));
  EXPECT_EQ(p.answer("sampler_stop_all"), CommandAnswer("null"));
  EXPECT_EQ(p.answer("sampler_set_output", R"({"name": "Speakers"})"), CommandAnswer("null"));
  EXPECT_EQ(p.answer("sampler_set_volume", R"({"db": -80.0})"), CommandAnswer("null"));
  auto pad = std::get<SamplerCmd::Pad>(p.next().value);
  EXPECT_EQ(pad.bank, 5u);
  EXPECT_EQ(pad.pad, 9u);
  EXPECT_EQ(std::get<SamplerCmd::Bank>(p.next().value).bank, 7u);
  EXPECT_TRUE(std::holds_alternative<SamplerCmd::StopAll>(p.next().value));
  EXPECT_EQ(std::get<SamplerCmd::Output>(p.next().value).device, "Speakers");
  EXPECT_EQ(std::get<SamplerCmd::Volume>(p.next().value).db, -80.0f);
  // After the thread has ended a command is dropped without an error.
  p.sampler_rx = {};
  EXPECT_EQ(p.answer("sampler_pad", R"({"bank": 0, "pad": 0})"), CommandAnswer("null"));
}

TEST(SamplerCommands, AssignWaitsThirtySecondsAndPassesTheThreadsText) {
  Posted p;
  // The thread is busy: no answer by the deadline.
  auto late = p.call_on_thread("sampler_assign", R"({"bank": 0, "pad": 1, "path": "/s/a.wav"})");
  auto cmd = p.sampler_rx.recv_timeout(30s);
  ASSERT_TRUE(cmd);
  auto& assign = std::get<SamplerCmd::Assign>(cmd->value);
  EXPECT_EQ(assign.path, std::filesystem::path("/s/a.wav"));
  ASSERT_TRUE(p.clock.wait_for_sleepers(1));
  p.clock.advance(29999ms);
  // Still asleep: a wait that was due would have left the clock's sleepers at the advance.
  EXPECT_EQ(p.clock.sleepers(), 1u);
  EXPECT_FALSE(late.call.slot->answered());
  p.clock.advance(1ms);
  EXPECT_EQ(late.get(), CommandAnswer(std::unexpected("the sampler did not answer")));
  EXPECT_FALSE(assign.reply.send(AssignResult{})) << "a late answer is refused";

  // The thread's refusal, and a null path that clears the pad.
  auto refused = p.call_on_thread("sampler_assign", R"({"bank": 3, "pad": 0, "path": null})");
  cmd = p.sampler_rx.recv_timeout(30s);
  ASSERT_TRUE(cmd);
  auto& a = std::get<SamplerCmd::Assign>(cmd->value);
  EXPECT_EQ(a.path, std::nullopt);
  EXPECT_EQ(a.bank, 3u);
  a.reply.send(std::unexpected("no such pad"));
  EXPECT_EQ(refused.get(), CommandAnswer(std::unexpected("no such pad")));

  // The thread has ended: the request is dropped and the wait ends at once.
  p.sampler_rx = {};
  EXPECT_EQ(p.answer("sampler_assign", R"({"bank": 0, "pad": 0, "path": null})"),
            CommandAnswer(std::unexpected("the sampler did not answer")));
}

#ifndef _WIN32
// On the simulated device set (Linux).
TEST(SamplerCommands, AssignAndStatusWithTheRealThread) {
  testing::SamplerRig rig;
  rig.start();
  rig.sync();
  CommandRig commands;
  // The rig's thread answers, in real time; the dispatcher reaches its Sampler without owning it.
  commands.dispatcher->services().clock = &base::real_clock();
  commands.states.manage<Sampler>(
      std::shared_ptr<Sampler>(std::shared_ptr<Sampler>(), &*rig.sampler));
  const auto assign = [&](const std::string& path) {
    std::string args = R"({"bank": 1, "pad": 2, "path": )";
    base::json::append_escaped(args, path);
    return commands.answer("sampler_assign", args + "}");
  };
  const auto file = rig.sound("bell.wav", 0.5f, 24000);
  EXPECT_EQ(assign(base::path_to_utf8_lossy(file)), CommandAnswer("null"));
  EXPECT_EQ(assign("/no/such.wav"), CommandAnswer(std::unexpected("file not found")));
  rig.sync();
  const std::string status = *commands.answer("sampler_status");
  EXPECT_NE(status.find(R"({"name":"bell","path":")" + base::path_to_utf8_lossy(file) +
                        R"(","seconds":0.5,"playing":false,"cut":false,"error":null})"),
            std::string::npos)
      << status;
  EXPECT_NE(
      status.find(R"("folder":")" + base::path_to_utf8_lossy(rig.folder.data() / "Sounds") + "\""),
      std::string::npos)
      << status;
}

// The page's volume through the dispatcher to the real thread: beyond either end of the range
// (an infinity as a 32-bit float, as -1e39 and 1e39 are) is that end, what is no number is
// refused with the argument's error and changes nothing, and what the thread keeps is saved.
TEST(SamplerCommands, VolumeBeyondTheRangeIsItsEndAndNoNumberChangesNothing) {
  testing::SamplerRig rig;
  rig.start();
  rig.sync();
  CommandRig commands;
  commands.states.manage<Sampler>(
      std::shared_ptr<Sampler>(std::shared_ptr<Sampler>(), &*rig.sampler));
  struct Row {
    const char* db;
    bool taken;
    float kept;  // the volume afterwards
  };
  const Row rows[] = {
      {"-20", true, -20.0f}, {"-1e39", true, -60.0f},   {"-6", true, -6.0f},
      {"1e39", true, 12.0f}, {"\"NaN\"", false, 12.0f}, {"null", false, 12.0f},
      {"-80", true, -60.0f}, {"30", true, 12.0f},
  };
  const auto file = sampler_config_path(rig.folder.data());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.db);
    const CommandAnswer answer =
        commands.answer("sampler_set_volume", std::string(R"({"db": )") + row.db + "}");
    if (row.taken) {
      EXPECT_EQ(answer, CommandAnswer("null"));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().starts_with(
          "invalid args `db` for command `sampler_set_volume`: invalid type: "))
          << answer.error();
    }
    rig.sync();
    EXPECT_EQ(rig.status().volume_db, row.kept);
    EXPECT_EQ(load_sampler_config(file).volume_db, row.kept);
  }
  // Not-a-number has no JSON form; sent by other code it leaves the volume as it was.
  rig.send(SamplerCmd::Volume{std::numeric_limits<float>::quiet_NaN()});
  rig.sync();
  EXPECT_EQ(rig.status().volume_db, 12.0f);
}
#endif

TEST(SamplerCommands, OpenSoundsFolder) {
  CommandRig rig;
  const auto sounds = rig.folder.data() / "Sounds";
  // First use creates the folder and its parents, then shows it.
  EXPECT_EQ(rig.answer("open_sounds_folder"), CommandAnswer("null"));
  EXPECT_TRUE(std::filesystem::is_directory(sounds));
  using Started = std::vector<std::pair<platform::SystemProgram, std::filesystem::path>>;
  EXPECT_EQ(rig.launcher->taken(), (Started{{platform::SystemProgram::Explorer, sounds}}));
  EXPECT_EQ(rig.answer("open_sounds_folder"), CommandAnswer("null"));

  // The browser cannot be started: its text.
  rig.launcher->fail_with = "The system cannot find the file specified.";
  EXPECT_EQ(rig.answer("open_sounds_folder"),
            CommandAnswer(std::unexpected("The system cannot find the file specified.")));
  rig.launcher->fail_with.clear();

  // The folder cannot be made: "{folder}: {system text}", and nothing is started.
  testing::write_file(rig.folder.root() / "blocked", "a file");
  rig.folder.env().set(rig.folder.root() / "blocked");
  rig.launcher->started.clear();
  const std::string blocked = base::path_to_utf8_lossy(app_data_dir() / "Sounds");
  const auto answer = rig.answer("open_sounds_folder");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with(blocked + ": ")) << answer.error();
  EXPECT_GT(answer.error().size(), blocked.size() + 2);
  EXPECT_TRUE(rig.launcher->taken().empty());
}

}  // namespace
}  // namespace quorvel::studio::commands
