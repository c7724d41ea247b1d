// The sampler thread, the render thread of its output and a reader of its status and light word
// running at once on the simulated device set in real time (built and run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <thread>

#include "quorvel/base/thread.hpp"
#include "quorvel/engine/sim_devices.hpp"
#include "quorvel/studio/sampler/sampler.hpp"
#include "tests/fixtures/core/scoped_data_folder.hpp"
#include "tests/fixtures/sampler/sounds.hpp"

namespace quorvel::studio {
namespace {

using namespace std::chrono_literals;

TEST(SamplerThreadsTsan, ThreadRenderAndLightsReader) {
  testing::ScopedDataFolder folder;
  engine::sim::use_real_time_clock(4.0);
  engine::sim::reset();
  Config c;
  for (std::size_t p = 0; p < sampler_pads; ++p) {
    const auto file = folder.root() / ("s" + std::to_string(p) + ".wav");
    // The last pad's sound lasts ten seconds, so a reader on a loaded machine still sees it play.
    const std::size_t frames = p + 1 == sampler_pads ? 480000 : 2400 * (p + 1);
    testing::write_wav(file, 2, 48000, testing::constant(2, frames, 0.2f));
    c.pads[0][p] = file;
  }
  save_sampler_config(c, sampler_config_path(folder.data()));

  auto shared = std::make_shared<Sampler::Shared>();
  auto lights = std::make_shared<SamplerLights>(0);
  auto [tx, rx] = base::channel<SamplerCmd>();
  Sampler sampler(shared, lights, std::move(tx));
  auto thread = base::spawn_thread(
      "quorvel-sampler", [rx = std::move(rx), shared, lights, data = folder.data()]() mutable {
        sampler_thread_main(std::move(rx), shared, lights, SamplerThreadOptions{nullptr, data});
      });
  ASSERT_TRUE(thread);

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> seen_playing{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const SamplerStatus s = sampler.status();
      for (const auto& bank : s.pads) {
        for (const PadStatus& p : bank) seen_playing += p.playing ? 1 : 0;
      }
      (void)lights->load(std::memory_order_relaxed);
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 60; ++round) {
    sampler.send(SamplerCmd{SamplerCmd::Button{hal::PanelButton::SamplerTopLeft}});
    sampler.send(SamplerCmd{SamplerCmd::Pad{0, static_cast<std::uint64_t>(round % 4)}});
    sampler.send(SamplerCmd{SamplerCmd::Volume{-static_cast<float>(round % 7)}});
    if (round % 10 == 9) sampler.send(SamplerCmd{SamplerCmd::StopAll{}});
    if (round % 15 == 14) sampler.send(SamplerCmd{SamplerCmd::Bank{1}});
    std::this_thread::sleep_for(5ms);
  }
  // Whatever the rounds left, the long sound plays until the reader has seen a pad playing.
  sampler.send(SamplerCmd{SamplerCmd::Pad{0, sampler_pads - 1}});
  const auto guard = std::chrono::steady_clock::now() + 60s;
  while (seen_playing.load() == 0 && std::chrono::steady_clock::now() < guard) {
    std::this_thread::yield();
  }
  auto [reply, answer] = base::make_reply<void>();
  sampler.send(SamplerCmd{SamplerCmd::Shutdown{std::move(reply)}});
  EXPECT_TRUE(answer.wait_for(60s));
  EXPECT_TRUE(thread->join());
  stop = true;
  reader.join();
  EXPECT_GT(seen_playing.load(), 0u);
}

}  // namespace
}  // namespace quorvel::studio
