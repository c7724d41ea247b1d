// The page's sampler commands: the status answer, the actions that only post, the assignment's
// wait and its texts, and opening the Sounds folder.
#include <gtest/gtest.h>

#include <future>

#include "quorvel/base/json_writer.hpp"
#include "quorvel/studio/commands/sampler_commands.hpp"
#include "tests/fixtures/core/scoped_data_folder.hpp"
#ifndef _WIN32
#include "tests/fixtures/sampler/sampler_rig.hpp"
#endif

namespace quorvel::studio::commands {
namespace {

using namespace std::chrono_literals;

struct Posted {
  std::shared_ptr<Sampler::Shared> shared = std::make_shared<Sampler::Shared>();
  base::Receiver<SamplerCmd> rx;
  std::unique_ptr<Sampler> sampler;
  Posted() {
    auto [tx, r] = base::channel<SamplerCmd>();
    rx = std::move(r);
    sampler = std::make_unique<Sampler>(shared, std::make_shared<SamplerLights>(0), std::move(tx));
  }
  SamplerCmd next() {
    auto c = rx.try_recv();
    EXPECT_TRUE(c);
    return c ? std::move(*c) : SamplerCmd{SamplerCmd::StopAll{}};
  }
};

// The answer is written once per distinct status: every change shows at the next poll, and a
// status that comes back to an earlier one answers as it did then.
TEST(SamplerCommands, StatusAnswerFollowsEveryChange) {
  Posted p;
  const CommandAnswer first = sampler_status(*p.sampler);
  const auto publish = [&](float volume_db, std::string folder) {
    std::lock_guard lock(p.shared->mutex);
    p.shared->status.volume_db = volume_db;
    p.shared->status.folder = std::move(folder);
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
    const CommandAnswer now = sampler_status(*p.sampler);
    ASSERT_TRUE(now);
    EXPECT_NE(now->find(c.shows), std::string::npos) << *now;
    EXPECT_EQ(now, sampler_status(*p.sampler));
  }
  EXPECT_EQ(sampler_status(*p.sampler), first);
}

TEST(SamplerCommands, StatusBeforeTheFirstPublication) {
  Posted p;
  EXPECT_EQ(sampler_status(*p.sampler),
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
  EXPECT_EQ(sampler_status_json(s), expected);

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
  EXPECT_EQ(sampler_pad(*p.sampler, 5, 9), CommandAnswer("null"));
  EXPECT_EQ(sampler_bank(*p.sampler, 7), CommandAnswer("null"));
  EXPECT_EQ(sampler_stop_all(*p.sampler), CommandAnswer("null"));
  EXPECT_EQ(sampler_set_output(*p.sampler, "Speakers"), CommandAnswer("null"));
  EXPECT_EQ(sampler_set_volume(*p.sampler, -80.0f), CommandAnswer("null"));
  auto pad = std::get<SamplerCmd::Pad>(p.next().value);
  EXPECT_EQ(pad.bank, 5u);
  EXPECT_EQ(pad.pad, 9u);
  EXPECT_EQ(std::get<SamplerCmd::Bank>(p.next().value).bank, 7u);
  EXPECT_TRUE(std::holds_alternative<SamplerCmd::StopAll>(p.next().value));
  EXPECT_EQ(std::get<SamplerCmd::Output>(p.next().value).device, "Speakers");
  EXPECT_EQ(std::get<SamplerCmd::Volume>(p.next().value).db, -80.0f);
  // After the thread has ended a command is dropped without an error.
  p.rx = {};
  EXPECT_EQ(sampler_pad(*p.sampler, 0, 0), CommandAnswer("null"));
}

TEST(SamplerCommands, AssignWaitsThirtySecondsAndPassesTheThreadsText) {
  Posted p;
  base::FakeClock clock;
  // The thread is busy: no answer by the deadline.
  auto late = std::async(std::launch::async, [&] {
    return sampler_assign(*p.sampler, 0, 1, std::string("/s/a.wav"), clock);
  });
  auto cmd = p.rx.recv_timeout(30s);
  ASSERT_TRUE(cmd);
  auto& assign = std::get<SamplerCmd::Assign>(cmd->value);
  EXPECT_EQ(assign.path, std::filesystem::path("/s/a.wav"));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(29999ms);
  EXPECT_EQ(late.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_EQ(late.get(), CommandAnswer(std::unexpected("the sampler did not answer")));
  EXPECT_FALSE(assign.reply.send(AssignResult{})) << "a late answer is refused";

  // The thread's refusal, and a null path that clears the pad.
  auto refused = std::async(std::launch::async,
                            [&] { return sampler_assign(*p.sampler, 3, 0, std::nullopt, clock); });
  cmd = p.rx.recv_timeout(30s);
  ASSERT_TRUE(cmd);
  auto& a = std::get<SamplerCmd::Assign>(cmd->value);
  EXPECT_EQ(a.path, std::nullopt);
  EXPECT_EQ(a.bank, 3u);
  a.reply.send(std::unexpected("no such pad"));
  EXPECT_EQ(refused.get(), CommandAnswer(std::unexpected("no such pad")));

  // The thread has ended: the request is dropped and the wait ends at once.
  p.rx = {};
  EXPECT_EQ(sampler_assign(*p.sampler, 0, 0, std::nullopt, clock),
            CommandAnswer(std::unexpected("the sampler did not answer")));
}

#ifndef _WIN32
// On the simulated device set (Linux).
TEST(SamplerCommands, AssignAndStatusWithTheRealThread) {
  testing::SamplerRig rig;
  rig.start();
  rig.sync();
  const auto file = rig.sound("bell.wav", 0.5f, 24000);
  EXPECT_EQ(sampler_assign(*rig.sampler, 1, 2, file.string()), CommandAnswer("null"));
  EXPECT_EQ(sampler_assign(*rig.sampler, 1, 2, "/no/such.wav"),
            CommandAnswer(std::unexpected("file not found")));
  rig.sync();
  const std::string status = *sampler_status(*rig.sampler);
  EXPECT_NE(status.find(R"({"name":"bell","path":")" + file.string() +
                        R"(","seconds":0.5,"playing":false,"cut":false,"error":null})"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find(R"("folder":")" + (rig.folder.data() / "Sounds").string() + "\""),
            std::string::npos)
      << status;
}

#endif

TEST(SamplerCommands, OpenSoundsFolder) {
  testing::ScopedDataFolder folder;
  std::vector<std::filesystem::path> shown;
  const FolderLauncher launcher =
      [&](const std::filesystem::path& p) -> std::expected<void, std::string> {
    shown.push_back(p);
    return {};
  };
  // First use creates the folder and its parents, then shows it.
  EXPECT_EQ(open_sounds_folder(folder.data(), launcher), CommandAnswer("null"));
  EXPECT_TRUE(std::filesystem::is_directory(folder.data() / "Sounds"));
  EXPECT_EQ(shown, (std::vector<std::filesystem::path>{folder.data() / "Sounds"}));
  EXPECT_EQ(open_sounds_folder(folder.data(), launcher), CommandAnswer("null"));

  // The browser cannot be started: its text.
  EXPECT_EQ(
      open_sounds_folder(folder.data(),
                         [](const std::filesystem::path&) -> std::expected<void, std::string> {
                           return std::unexpected("The system cannot find the file specified.");
                         }),
      CommandAnswer(std::unexpected("The system cannot find the file specified.")));

  // The folder cannot be made: "{folder}: {system text}", and nothing is started.
  testing::write_file(folder.root() / "blocked", "a file");
  shown.clear();
  const auto answer = open_sounds_folder(folder.root() / "blocked", launcher);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with((folder.root() / "blocked" / "Sounds").string() + ": "))
      << answer.error();
  EXPECT_GT(answer.error().size(), (folder.root() / "blocked" / "Sounds").string().size() + 2);
  EXPECT_TRUE(shown.empty());
}

}  // namespace
}  // namespace quorvel::studio::commands
