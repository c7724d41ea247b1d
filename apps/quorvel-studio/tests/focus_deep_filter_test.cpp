// The ONNX engine on the small bundles our generator writes (tools/focus-test-model).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "focus_support.hpp"
#include "quorvel/studio/focus/deep_filter.hpp"
#include "quorvel/studio/focus/focus_worker.hpp"

using namespace focus_test;

#if defined(__SANITIZE_ADDRESS__)
// The runtime library keeps one small block of its own from its start-up to the end of the
// process (14 bytes, whatever we create or release); that is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\n";
}
#endif

namespace {

std::vector<std::uint8_t> bundle(const std::string& name) {
  std::ifstream in(std::filesystem::path(FOCUS_TEST_MODELS) / ("focus-" + name + ".tar.gz"),
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::expected<std::unique_ptr<NeuralEngine>, std::string> create(
    const std::vector<std::uint8_t>& bytes, std::filesystem::path runtime = FOCUS_TEST_ORT) {
  DeepFilterOptions options;
  options.bundle = bytes;
  options.runtime_library = std::move(runtime);
  return create_deep_filter_engine(options);
}

std::vector<float> voice_like(std::size_t n) {
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / 48000.0f;
    s[i] = 0.3f * std::sin(2 * 3.14159265f * 220 * t) +
           0.1f * std::sin(2 * 3.14159265f * 3100 * t) + noise(rng);
  }
  return s;
}

// Runs the whole signal through the engine hop by hop; returns the output.
std::vector<float> run(NeuralEngine& e, const std::vector<float>& in) {
  std::vector<float> out(in.size(), 0.0f);
  for (std::size_t at = 0; at + 480 <= in.size(); at += 480) {
    auto r = e.process_frame(std::span(in).subspan(at, 480), std::span(out).subspan(at, 480));
    EXPECT_TRUE(r) << (r ? "" : r.error());
  }
  return out;
}

}  // namespace

TEST(FocusDeepFilter, UnitySetGivesTheInputOneHopLateAndHalfSetHalvesIt) {
  for (auto [name, gain] : {std::pair{"unity", 1.0f}, std::pair{"half", 0.5f}}) {
    auto engine = create(bundle(name));
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_EQ((*engine)->hop_size(), 480u);
    const auto in = voice_like(48000);
    const auto out = run(**engine, in);
    float worst = 0.0f;
    // From the second hop on (the first output hop is the window's run-in), out[t] = g·in[t-480].
    for (std::size_t t = 960; t < in.size(); ++t) {
      worst = std::max(worst, std::abs(out[t] - gain * in[t - 480]));
    }
    EXPECT_LT(worst, 1e-4f) << name;
  }
}

// A bundle that does not fit, or no runtime: creation fails with a text naming what, the worker
// writes it as one line and ends, and the hook goes on with the suppressor alone.
TEST(FocusDeepFilter, UnfitBundlesAndMissingRuntimeGiveOneLineAndTheSuppressorAlone) {
  struct Case {
    std::string bundle;
    std::filesystem::path runtime;
    std::string line_start;
  } cases[] = {
      {"no-erb-dec", FOCUS_TEST_ORT,
       "RU Zudez model: model bundle: missing member tmp/export/erb_dec.onnx"},
      {"bad-config", FOCUS_TEST_ORT, "RU Zudez model: config.ini: nb_erb is 16, expected 32"},
      {"bad-tensor", FOCUS_TEST_ORT, "RU Zudez model: erb_dec.onnx: no output named m"},
      {"unity", std::filesystem::path(FOCUS_TEST_MODELS) / "no-such-runtime.so",
       "RU Zudez model: ONNX runtime not loaded: "},
      {"", FOCUS_TEST_ORT, "RU Zudez model: no model in this build"},
  };
  for (const auto& c : cases) {
    auto bytes = c.bundle.empty() ? std::vector<std::uint8_t>{} : bundle(c.bundle);
    std::vector<std::string> lines;
    std::mutex m;
    FocusWorkerSetup setup;
    setup.create_engine = [&]() { return create(bytes, c.runtime); };
    setup.event_log = [&](std::string_view l) {
      std::lock_guard lock(m);
      lines.emplace_back(l);
    };
    auto [to_p, to_c] = make_focus_ring();
    auto [from_p, from_c] = make_focus_ring();
    auto ready = std::make_shared<std::atomic<bool>>(false);
    auto parker = std::make_shared<quorvel::base::Parker>();
    std::thread worker([&,
                        ctx = FocusWorkerContext{std::move(to_c), std::move(from_p), ready, parker},
                        setup = std::move(setup)]() mutable {
      run_focus_worker(std::move(ctx), std::move(setup));
    });
    worker.join();  // it ends by itself
    EXPECT_FALSE(ready->load()) << c.bundle;
    ASSERT_EQ(lines.size(), 1u) << c.bundle;
    EXPECT_TRUE(lines[0].starts_with(c.line_start)) << lines[0];

    // The hook with this link: the suppressor's output serves, nothing counts.
    Cells cells;
    cells.amount->store(1.0f);
    std::vector<std::string> stats;
    auto vp = make_processor(cells, scripted({1.0f}),
                             FocusLink(std::move(to_p), std::move(from_c), ready, parker,
                                       [&](std::string_view l) { stats.emplace_back(l); }));
    auto out = run_blocks(*vp, buzz(10 * 480, 0.5f), 1, 480);
    EXPECT_NEAR(std::abs(out[9 * 480 + 10]), 0.5f, 1e-6f);
    EXPECT_EQ(vp->link().frames_sent(), 0u);
    vp.reset();
    EXPECT_TRUE(stats.empty());
  }
}

TEST(FocusDeepFilter, HopOtherThan480IsReportedAndTheWorkerEndsSilently) {
  auto engine = create(bundle("hop-240"));
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ((*engine)->hop_size(), 240u);

  auto bytes = bundle("hop-240");
  std::vector<std::string> lines;
  FocusWorkerSetup setup;
  setup.create_engine = [&]() { return create(bytes); };
  setup.event_log = [&](std::string_view l) { lines.emplace_back(l); };
  auto [to_p, to_c] = make_focus_ring();
  auto [from_p, from_c] = make_focus_ring();
  auto ready = std::make_shared<std::atomic<bool>>(false);
  run_focus_worker(
      {std::move(to_c), std::move(from_p), ready, std::make_shared<quorvel::base::Parker>()},
      std::move(setup));
  EXPECT_FALSE(ready->load());
  EXPECT_TRUE(lines.empty());
}
