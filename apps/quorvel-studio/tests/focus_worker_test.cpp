// The "ai-focus" worker body on a thread of its own, with test engines.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "focus_support.hpp"
#include "quorvel/studio/focus/focus_worker.hpp"

using namespace focus_test;
using namespace std::chrono_literals;

namespace {

struct Rig {
  std::optional<FocusRing::Producer> to_worker;
  std::optional<FocusRing::Consumer> from_worker;
  SharedFlag ready = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<quorvel::base::Parker> parker = std::make_shared<quorvel::base::Parker>();
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  std::thread thread;

  void start(NeuralEngineFactory factory, ProAudioSeam pro_audio = {}) {
    auto [to_p, to_c] = make_focus_ring();
    auto [from_p, from_c] = make_focus_ring();
    to_worker.emplace(std::move(to_p));
    from_worker.emplace(std::move(from_c));
    FocusWorkerContext context{std::move(to_c), std::move(from_p), ready, parker};
    FocusWorkerSetup setup;
    setup.create_engine = std::move(factory);
    setup.event_log = [this](std::string_view l) {
      std::lock_guard lock(lines_mutex);
      lines.emplace_back(l);
    };
    setup.pro_audio = std::move(pro_audio);
    thread = std::thread([context = std::move(context), setup = std::move(setup)]() mutable {
      run_focus_worker(std::move(context), std::move(setup));
    });
  }
  void send(std::uint32_t tag, float value) {
    FocusFrame f;
    f.tag = tag;
    f.samples.fill(value);
    ASSERT_TRUE(to_worker->push(f));
    parker->unpark();
  }
  // The next answer, waiting in real time up to a generous limit.
  std::optional<FocusFrame> answer() {
    FocusFrame f;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (from_worker->pop(f)) return f;
      std::this_thread::sleep_for(100us);
    }
    return std::nullopt;
  }
  void wait_ready() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!ready->load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100us);
  }
  // Drops the hook's end and waits for the body to return.
  void finish() {
    to_worker.reset();
    parker->unpark();
    if (thread.joinable()) thread.join();
  }
};

NeuralEngineFactory engine_of(std::function<std::unique_ptr<OneHopEngine>()> make) {
  return [make]() -> std::expected<std::unique_ptr<NeuralEngine>, std::string> { return make(); };
}

}  // namespace

// Frames queued before readiness are discarded; an engine error or a NaN sample leaves a frame
// unanswered while the next is answered; the "Pro Audio" registration is undone at the end.
TEST(FocusWorker, AnswersByTagAndDropsFailedOrNonFiniteFrames) {
  Rig rig;
  std::vector<std::uintptr_t> left;
  ProAudioSeam seam{[]() -> std::optional<std::uintptr_t> { return 42; },
                    [&](std::uintptr_t h) { left.push_back(h); }};
  std::mutex gate;
  gate.lock();  // holds the load until frames are queued
  rig.start(
      [&]() -> std::expected<std::unique_ptr<NeuralEngine>, std::string> {
        std::lock_guard lock(gate);
        auto e = std::make_unique<OneHopEngine>(1.0f);
        e->fail_at = {1};  // the second frame it processes
        e->nan_at = {2};   // the third
        return e;
      },
      seam);
  rig.send(100, 9.0f);  // queued while loading: never answered
  gate.unlock();
  rig.wait_ready();
  ASSERT_TRUE(rig.ready->load());
  rig.send(1, 0.1f);
  rig.send(2, 0.2f);
  rig.send(3, 0.3f);
  rig.send(4, 0.4f);
  auto a = rig.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->tag, 1u);
  EXPECT_EQ(a->samples[0], 0.0f);  // one hop late: the engine's first output is silence
  auto b = rig.answer();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->tag, 4u);  // 2 failed, 3 came out with a NaN
  EXPECT_EQ(b->samples[0], 0.3f);
  rig.finish();
  EXPECT_EQ(left, std::vector<std::uintptr_t>{42});
  EXPECT_TRUE(rig.lines.empty());
}

TEST(FocusWorker, LoadFailureLogsOneLineAndEnds) {
  Rig rig;
  rig.start([]() -> std::expected<std::unique_ptr<NeuralEngine>, std::string> {
    return std::unexpected(std::string("model bundle: missing member tmp/export/enc.onnx"));
  });
  rig.thread.join();  // ends by itself
  EXPECT_FALSE(rig.ready->load());
  EXPECT_EQ(rig.lines, std::vector<std::string>{
                           "RU Zudez model: model bundle: missing member tmp/export/enc.onnx"});
}

TEST(FocusWorker, HopOtherThan480EndsSilently) {
  Rig rig;
  rig.start(engine_of([] { return std::make_unique<OneHopEngine>(1.0f, 240); }));
  rig.thread.join();
  EXPECT_FALSE(rig.ready->load());
  EXPECT_TRUE(rig.lines.empty());
}

// One load at a time: a second worker waits for the first one's load; when its own hook is gone
// by then it ends without loading.
TEST(FocusWorker, OneLoadAtATimeAndAGoneHookSkipsItsLoad) {
  std::mutex m;
  std::condition_variable cv;
  bool first_loading = false;
  bool release_first = false;
  std::atomic<int> second_loads{0};

  Rig first;
  first.start([&]() -> std::expected<std::unique_ptr<NeuralEngine>, std::string> {
    std::unique_lock lock(m);
    first_loading = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release_first; });
    return std::make_unique<OneHopEngine>();
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return first_loading; });
  }
  Rig second;
  second.start([&]() -> std::expected<std::unique_ptr<NeuralEngine>, std::string> {
    ++second_loads;
    return std::make_unique<OneHopEngine>();
  });
  second.to_worker.reset();  // its graph ended while the first was still loading
  {
    std::lock_guard lock(m);
    release_first = true;
  }
  cv.notify_all();
  second.thread.join();
  EXPECT_EQ(second_loads.load(), 0);
  EXPECT_FALSE(second.ready->load());
  first.wait_ready();
  EXPECT_TRUE(first.ready->load());
  first.finish();
}

TEST(FocusWorker, StartedThreadEndsWhenTheLinkGoes) {
  std::atomic<bool> created{false};
  std::atomic<bool> destroyed{false};
  struct Watched final : NeuralEngine {
    std::atomic<bool>* flag;
    explicit Watched(std::atomic<bool>* f) : flag(f) {}
    ~Watched() override { flag->store(true); }
    std::size_t hop_size() const override { return frame_length; }
    std::expected<float, std::string> process_frame(std::span<const float>,
                                                    std::span<float>) override {
      return 0.0f;
    }
  };
  FocusWorkerSetup setup;
  setup.create_engine = [&]() -> std::expected<std::unique_ptr<NeuralEngine>, std::string> {
    created = true;
    return std::make_unique<Watched>(&destroyed);
  };
  const auto until = std::chrono::steady_clock::now() + 30s;
  {
    FocusLink link = start_focus_worker(std::move(setup), [](std::string_view) {});
    ASSERT_TRUE(link.has_worker());
    while (!created.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
  }
  while (!destroyed.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(destroyed.load());
}
