// The voice hook's noise-suppression stage, offline: a scripted suppressor (its probability from
// a script, its output the previous frame) and, where a worker is wanted, a one-hop test engine
// served in line between calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>

#include "focus_support.hpp"
#include "quorvel/rack/instance.hpp"
#include "quorvel/rack/module.hpp"
#include "quorvel/studio/focus/voice_focus.hpp"

using namespace focus_test;

namespace {

constexpr std::size_t delay = 1440;

std::vector<float> impulse(std::size_t frames, std::size_t at, float value) {
  std::vector<float> s(frames, 0.0f);
  s[at] = value;
  return s;
}

// Length of the run of samples with |x| > 0 that starts at the first such sample.
std::size_t open_run(const std::vector<float>& s, std::size_t* start = nullptr) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == 0.0f) ++i;
  if (start) *start = i;
  std::size_t n = 0;
  while (i + n < s.size() && s[i + n] != 0.0f) ++n;
  return n;
}

}  // namespace

TEST(FocusVoice, GateRuleAndAmountLaw) {
  struct Case {
    float p, r;
    bool opens;
  } cases[] = {{0.85f, 0.1f, true}, {0.8499f, 0.1f, false}, {0.85f, 0.0999f, false},
               {1.0f, 1.0f, true},  {1.0f, 0.0f, false},    {0.0f, 1.0f, false}};
  for (const auto& c : cases) EXPECT_EQ(speech_gate_opens(c.p, c.r), c.opens) << c.p << " " << c.r;
  EXPECT_EQ(focus_dry_gain(0.0f), 1.0f);
  EXPECT_NEAR(focus_dry_gain(0.5f), 0.0316228f, 1e-6f);
  EXPECT_EQ(focus_dry_gain(1.0f), 0.0f);
  EXPECT_EQ(focus_dry_gain(1.7f), 0.0f);
  EXPECT_EQ(focus_dry_gain(-0.3f), 1.0f);
  EXPECT_EQ(focus_dry_gain(std::nanf("")), 1.0f);
}

// Amount 0: the dry signal exactly 1,440 samples late, mono and stereo (the mean on both
// channels), whatever the gate does, for any split of the stream into blocks.
TEST(FocusVoice, AmountZeroDelaysAnImpulseByExactly1440Samples) {
  for (std::size_t block : {480u, 333u, 960u, 1u, 1000u}) {
    Cells cells;
    auto vp = make_processor(cells, scripted({1.0f}));
    auto out = run_blocks(*vp, impulse(4800, 1000, 0.7f), 1, block);
    std::size_t at = 0;
    EXPECT_EQ(open_run(out, &at), 1u) << block;
    EXPECT_EQ(at, 1000 + delay) << block;
    EXPECT_EQ(out[1000 + delay], 0.7f) << block;

    auto vs = make_processor(cells, scripted({1.0f}));
    std::vector<float> stereo(2 * 4800, 0.0f);
    stereo[2 * 1000] = 0.6f;
    stereo[2 * 1000 + 1] = 0.2f;
    stereo = run_blocks(*vs, stereo, 2, block);
    EXPECT_EQ(stereo[2 * (1000 + delay)], 0.4f) << block;
    EXPECT_EQ(stereo[2 * (1000 + delay) + 1], 0.4f) << block;
  }
}

// Amount 0 with the worker in play: the same 1,440-sample lag whether the worker answers every
// frame at once, a call late, never, or is still loading, for blocks of one frame and of two (where
// the second step waits for the answer to the first).
TEST(FocusVoice, AmountZeroLagDoesNotDependOnTheWorkersTiming) {
  enum class Answers { AtOnce, ACallLate, Never, Loading };
  struct Case {
    const char* name;
    Answers answers;
  } cases[] = {{"at once", Answers::AtOnce},
               {"a call late", Answers::ACallLate},
               {"never", Answers::Never},
               {"still loading", Answers::Loading}};
  const auto in = buzz(20 * 480, 0.5f);
  for (const auto& c : cases) {
    for (std::size_t block : {480u, 960u}) {
      Cells cells;
      TickingClock clock;
      InlineWorker worker;
      if (c.answers == Answers::Loading) worker.ready->store(false);
      auto vp = make_processor(cells, scripted({1.0f}), worker.link(), &clock);
      std::size_t calls = 0;
      auto out = run_blocks(*vp, in, 1, block, [&] {
        if (c.answers == Answers::AtOnce || (c.answers == Answers::ACallLate && ++calls % 2 == 0)) {
          worker.serve();
        } else if (c.answers == Answers::Never) {
          worker.swallow();
        }
      });
      for (std::size_t i = 0; i < delay; ++i) ASSERT_EQ(out[i], 0.0f) << c.name << " " << block;
      for (std::size_t i = delay; i < out.size(); ++i)
        ASSERT_EQ(out[i], in[i - delay]) << c.name << " " << block << " at " << i;
      if (c.answers == Answers::AtOnce && block == 480) {
        EXPECT_EQ(vp->link().frames_late(), 0u);
      } else if (c.answers != Answers::Loading) {
        EXPECT_GT(vp->link().frames_late(), 0u) << c.name << " " << block;
      }
    }
  }
}

// Amount 1: gate × wet. The suppressor's probability opens the gate at 0.85 on a signal with
// enough energy above 250 Hz; just below it, or on digital silence, nothing ever opens.
TEST(FocusVoice, GateOpensAtTheThresholdOnlyOnSoundAboveTheHighPass) {
  struct Case {
    const char* name;
    float p;
    float level;
    bool opens;
  } cases[] = {{"0.85 opens", 0.85f, 0.5f, true},
               {"0.8499 stays shut", 0.8499f, 0.5f, false},
               {"silence never opens", 1.0f, 0.0f, false}};
  for (const auto& c : cases) {
    Cells cells;
    cells.amount->store(1.0f);
    auto vp = make_processor(cells, scripted({c.p}));
    auto out = run_blocks(*vp, buzz(48000, c.level), 1, 480);
    float peak = 0.0f;
    for (float s : out) peak = std::max(peak, std::abs(s));
    if (c.opens) {
      EXPECT_NEAR(peak, 0.5f, 1e-6f) << c.name;
    } else {
      EXPECT_EQ(peak, 0.0f) << c.name;
    }
  }
}

// One qualifying frame: the gate rises over 240 samples, holds 12,000 samples in all, then falls
// to zero within 2,880 samples.
TEST(FocusVoice, HoldThenFallWithin2880Samples) {
  Cells cells;
  cells.amount->store(1.0f);
  std::vector<float> script(200, 0.0f);
  script[10] = 1.0f;  // frame step 10 re-arms the hold
  auto vp = make_processor(cells, scripted(script));
  auto out = run_blocks(*vp, buzz(96000, 0.5f), 1, 480);
  std::size_t start = 0;
  const std::size_t run = open_run(out, &start);
  EXPECT_EQ(start, 11u * 480u);  // computed at step 10, played during the next frame
  EXPECT_GT(run, 12000u + 2870u);
  EXPECT_LE(run, 12000u + 2880u);
  EXPECT_NEAR(std::abs(out[start + 239]), 0.5f, 1e-4f);  // fully open after 240 samples
  EXPECT_NEAR(std::abs(out[start + 11999]), 0.5f, 1e-4f);
  EXPECT_NEAR(std::abs(out[start + 12000 + 1440]), 0.25f, 1e-3f);  // half way down
}

TEST(FocusVoice, FocusOffPassesUndelayedAndSwitchingOnStartsFromZeros) {
  Cells cells;
  cells.on->store(false);
  auto vp = make_processor(cells, scripted({1.0f}));
  auto in = buzz(2000, 0.3f);
  EXPECT_EQ(run_blocks(*vp, in, 1, 480), in);

  cells.on->store(true);  // from the next block: reinitialised, 1,440 samples of nothing first
  auto out = run_blocks(*vp, impulse(3000, 0, 0.9f), 1, 3000);
  EXPECT_EQ(out[delay], 0.9f);
  for (std::size_t i = 0; i < delay; ++i) ASSERT_EQ(out[i], 0.0f) << i;
}

TEST(FocusVoice, TrailingPartialInterleavedFrameIsUntouched) {
  Cells cells;
  auto vp = make_processor(cells, scripted({1.0f}));
  std::vector<float> block(2 * 480 + 1, 0.25f);
  vp->process(block.data(), block.size(), 2);
  EXPECT_EQ(block[0], 0.0f);  // processed: the delay line starts from zeros
  EXPECT_EQ(block.back(), 0.25f);
  std::vector<float> mono(5, 0.5f);
  vp->process(mono.data(), mono.size(), 0);  // channel count 0 counts as 1
  EXPECT_EQ(mono[4], 0.0f);
}

// With the worker: its answer (here half the frame) serves as the wet signal, one hop late as
// the fallback would be; stale answers are dropped; the first frame is never late; the stats
// line is written when the hook goes away.
TEST(FocusVoice, WorkerAnswersServeAndLateFramesAreCounted) {
  Cells cells;
  cells.amount->store(1.0f);
  InlineWorker worker;
  worker.engine = std::make_unique<OneHopEngine>(0.5f);
  std::vector<std::string> lines;
  auto vp = make_processor(cells, scripted({1.0f}),
                           worker.link([&](std::string_view l) { lines.emplace_back(l); }));
  // 20 frames answered between calls: after the gate is up, the output is half the signal.
  auto out = run_blocks(*vp, buzz(20 * 480, 0.5f), 1, 480, [&] { worker.serve(); });
  EXPECT_NEAR(std::abs(out[19 * 480 + 100]), 0.25f, 1e-6f);
  EXPECT_EQ(vp->link().frames_sent(), 20u);
  EXPECT_EQ(vp->link().frames_late(), 0u);

  // Stale answers (other tags) in front of the wanted one are dropped.
  FocusFrame stale;
  stale.tag = 7777;
  worker.from_worker->push(stale);
  auto more = run_blocks(*vp, buzz(480, 0.5f), 1, 480, [&] { worker.serve(); });
  EXPECT_NEAR(std::abs(more[100]), 0.25f, 1e-6f);
  EXPECT_EQ(vp->link().frames_late(), 0u);

  // A worker that stops answering: the suppressor's output stands in, and every step after the
  // first (whose answer was served before) counts late.
  auto fallback = run_blocks(*vp, buzz(5 * 480, 0.5f), 1, 480, [&] { worker.swallow(); });
  EXPECT_NEAR(std::abs(fallback[4 * 480 + 100]), 0.5f, 1e-6f);
  EXPECT_EQ(vp->link().frames_sent(), 26u);
  EXPECT_EQ(vp->link().frames_late(), 4u);
  vp.reset();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "RU Zudez: 4 of 26 frames late");
}

TEST(FocusVoice, FirstFrameIsNeverLateAndNoLineWithoutWorkerOrFrames) {
  Cells cells;
  InlineWorker worker;
  std::vector<std::string> lines;
  auto vp = make_processor(cells, scripted({1.0f}),
                           worker.link([&](std::string_view l) { lines.emplace_back(l); }));
  run_blocks(*vp, buzz(4 * 480, 0.5f), 1, 480, [&] { worker.swallow(); });
  EXPECT_EQ(vp->link().frames_sent(), 4u);
  EXPECT_EQ(vp->link().frames_late(), 3u);

  // A worker that is not ready yet gets nothing and nothing counts.
  InlineWorker loading;
  loading.ready->store(false);
  std::vector<std::string> none;
  auto vq = make_processor(cells, scripted({1.0f}),
                           loading.link([&](std::string_view l) { none.emplace_back(l); }));
  run_blocks(*vq, buzz(4 * 480, 0.5f), 1, 480);
  EXPECT_EQ(loading.swallow(), 0u);
  vq.reset();
  EXPECT_TRUE(none.empty());
  auto vr = make_processor(cells, scripted({1.0f}));  // no worker at all
  run_blocks(*vr, buzz(4 * 480, 0.5f), 1, 480);
  EXPECT_EQ(vr->link().frames_sent(), 0u);
}

// A block of two frames: the second frame step waits for the answer to the first, within one
// budget per call (a little over 4 ms), however many frames the block holds.
TEST(FocusVoice, LongBlocksWaitOnceWithinOneBudgetPerCall) {
  Cells cells;
  cells.amount->store(1.0f);
  TickingClock clock;
  InlineWorker worker;
  auto vp = make_processor(cells, scripted({1.0f}), worker.link(), &clock);
  vp->process(buzz(480, 0.5f).data(), 480, 1);  // first step: no wait
  EXPECT_EQ(clock.ticks(), 0);
  worker.serve();

  auto two = buzz(960, 0.5f);
  vp->process(two.data(), two.size(), 1);  // step 2 finds its answer, step 3 waits in vain
  const auto after_two = clock.ticks();
  EXPECT_GE(after_two, 5);
  EXPECT_LE(after_two, 7);
  EXPECT_EQ(vp->link().frames_late(), 1u);
  worker.serve();

  auto eight = buzz(8 * 480, 0.5f);
  vp->process(eight.data(), eight.size(), 1);  // seven waiting steps share one budget:
  // six readings for the first wait, then one reading each for the six after it
  EXPECT_LE(clock.ticks() - after_two, 6 + 6);
  EXPECT_EQ(vp->link().frames_sent(), 11u);
  EXPECT_EQ(vp->link().frames_late(), 1u + 7u);
}

// focus_allowed false (output not at 48 kHz): the rack alone, undelayed, whatever the switch.
TEST(FocusVoice, NotAllowedRunsTheRackOnly) {
  auto module =
      quorvel::rack::PluginModule::load(std::filesystem::path(FOCUS_TEST_PLUGINS) / "QvtGain.vst3");
  ASSERT_TRUE(module) << module.error().display();
  auto classes = (*module)->classes();
  ASSERT_FALSE(classes.empty());
  auto inst = quorvel::rack::PluginInstance::create(*module, classes[0].cid, "VESKO DUO");
  ASSERT_TRUE(inst) << inst.error().display();
  inst->set_param(0, 0.25);  // gain 2 x 0.25
  auto proc = inst->activate(48000.0, 8192);
  ASSERT_TRUE(proc) << proc.error().display();
  std::vector<quorvel::rack::PluginProcessor> rack;
  rack.push_back(std::move(*proc));

  Cells cells;
  cells.allowed->store(false);
  auto vp = make_processor(cells, scripted({1.0f}), {}, nullptr, std::move(rack));
  std::vector<float> in(2 * 480);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.001f * static_cast<float>(i % 97);
  auto out = in;
  vp->process(out.data(), out.size(), 2);
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_FLOAT_EQ(out[i], in[i] * 0.5f) << i;
  vp.reset();
}

// The graph build's one call: the hook with a worker and RNNoise, its focus_allowed cell
// shared; here the worker's model is missing: one line, naming what runs in its place, and the
// stage goes on without the model.
TEST(FocusVoice, BuildVoiceFocusMakesTheHookAndItsCells) {
  Cells cells;
  std::mutex m;
  std::vector<std::string> lines;
  std::atomic<bool> tried{false};
  auto focus = build_voice_focus(
      {}, cells.on, cells.amount,
      [&]() -> std::expected<std::unique_ptr<NeuralEngine>, std::string> {
        tried = true;
        return std::unexpected(std::string("no model in this build"));
      },
      [&](std::string_view l) {
        std::lock_guard lock(m);
        lines.emplace_back(l);
      });
  ASSERT_TRUE(focus.focus_allowed);
  EXPECT_TRUE(focus.focus_allowed->load());
  EXPECT_FALSE(focus.note);
  // The state for the next switch-on is made with the hook, not on the audio thread.
  ASSERT_TRUE(focus.supply);
  EXPECT_TRUE(focus.supply->has_fresh());
  std::vector<float> block(2 * 480, 0.0f);
  block[2 * 10] = 0.5f;
  block[2 * 10 + 1] = 0.5f;
  std::vector<float> later(2 * 3 * 480, 0.0f);
  focus.hook(block.data(), block.size(), 2);
  focus.hook(later.data(), later.size(), 2);
  // Amount 0: the impulse 1,440 samples on, on both channels.
  EXPECT_EQ(later[2 * (10 + 1440 - 480)], 0.5f);
  EXPECT_EQ(later[2 * (10 + 1440 - 480) + 1], 0.5f);

  focus.focus_allowed->store(false);
  std::vector<float> plain(2 * 480, 0.25f);
  focus.hook(plain.data(), plain.size(), 2);
  EXPECT_EQ(plain[0], 0.25f);

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      std::lock_guard lock(m);
      if (!lines.empty() || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  focus.hook = quorvel::engine::ProcessHook(nullptr, nullptr);  // drop: no frames sent, no line
  std::lock_guard lock(m);
  EXPECT_TRUE(tried.load());
  EXPECT_EQ(lines,
            std::vector<std::string>{"RU Zudez model: no model in this build; RNNoise runs alone"});
}

// No suppressor state: the frames pass as they are, three frames late, at every amount (with no
// speech probability to judge by, the gate stays open).
TEST(FocusVoice, WithoutASuppressorStateTheFramesPassAsTheyAre) {
  for (float amount : {1.0f, 0.5f, 0.0f}) {
    SCOPED_TRACE(amount);
    Cells cells;
    cells.amount->store(amount);
    auto vp = make_processor(cells, [] { return std::unique_ptr<Suppressor>(); });
    EXPECT_FALSE(vp->has_suppressor());
    const auto in = buzz(10 * 480, 0.5f);
    const auto out = run_blocks(*vp, in, 1, 480);
    for (std::size_t i = 0; i < delay; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    for (std::size_t i = delay; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i - delay], 1e-6f) << i;
  }
}

// The graph build's call when no suppressor state can be made, because the factory fails or
// because the state does: the note says why, the event log gets that one line, the voice passes.
TEST(FocusVoice, BuildVoiceFocusWithoutASuppressorStateSaysWhyOnce) {
  using Made = std::expected<SuppressorFactory, std::string>;
  struct Case {
    const char* what;
    SuppressorSource source;
    std::string note;
  } cases[] = {
      {"no state",
       [] { return Made(SuppressorFactory([] { return std::unique_ptr<Suppressor>(); })); },
       "RU Zudez passes the voice unfiltered: RNNoise could not make its state"},
      {"no factory", [] { return Made(std::unexpected(std::string("RNNoise: delay longer"))); },
       "RU Zudez passes the voice unfiltered: RNNoise: delay longer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct Lines {
      std::mutex m;
      std::vector<std::string> lines;
    };
    auto log = std::make_shared<Lines>();  // the worker may still write once the case is over
    Cells cells;
    cells.amount->store(1.0f);  // the default strength: gate × wet alone
    auto focus = build_voice_focus(
        {}, cells.on, cells.amount,
        []() -> std::expected<std::unique_ptr<NeuralEngine>, std::string> {
          return std::unexpected(std::string("no model in this build"));
        },
        [log](std::string_view l) {
          std::lock_guard lock(log->m);
          log->lines.emplace_back(l);
        },
        c.source);
    EXPECT_EQ(focus.note, c.note);
    std::vector<float> block(2 * 480, 0.0f);
    block[2 * 10] = block[2 * 10 + 1] = 0.5f;
    std::vector<float> later(2 * 3 * 480, 0.0f);
    focus.hook(block.data(), block.size(), 2);
    focus.hook(later.data(), later.size(), 2);
    EXPECT_EQ(later[2 * (10 + 1440 - 480)], 0.5f);
    EXPECT_EQ(later[2 * (10 + 1440 - 480) + 1], 0.5f);
    focus.hook = quorvel::engine::ProcessHook(nullptr, nullptr);
    std::lock_guard lock(log->m);
    EXPECT_EQ(std::count(log->lines.begin(), log->lines.end(), c.note), 1);
  }
}
