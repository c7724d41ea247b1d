// A console ASIO driver that hangs in its start, met by the page's readiness question and by
// Starts over the console's endpoints: the driver is loaded once, one thread stays behind with
// it, and nobody waits longer than one probe's deadline. Linux only (the simulated driver).
#ifndef _WIN32
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "commands_rig.hpp"
#include "quorvel/base/testing/fake_clock.hpp"
#include "quorvel/engine/asio_driver.hpp"
#include "quorvel/engine/asio_sim.hpp"
#include "quorvel/engine/endpoints.hpp"
#include "quorvel/engine/sim_devices.hpp"
#include "quorvel/studio/session/graph_build.hpp"
#include "session_rig.hpp"

namespace quorvel::studio {
namespace {

using namespace std::chrono_literals;
namespace sim = engine::sim;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Waits (real time, generously) until `created` driver instances have been made: the probe's
// thread has loaded the driver, which now hangs in its start.
bool driver_loaded(std::uint32_t created) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (sim::asio_counts().created < created && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  return sim::asio_counts().created >= created;
}

GraphConfig console_config() {
  GraphConfig c;
  c.input = testing::chat_mic;
  c.output = testing::chat_out;
  c.focus_on = std::make_shared<std::atomic<bool>>(false);
  c.focus_amount = std::make_shared<engine::AtomicF32>(1.0f);
  return c;
}

class HungAsioDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::use_real_time_clock();
    sim::reset(sim::default_device_set());
    sim::reset_asio();
    auto c = sim::goxlr_asio_config();
    c.hang_in_init = true;
    sim::install_goxlr_asio_driver(c);
    // Windows has not brought the console's endpoints back yet.
    for (auto [direction, name] : {std::pair{engine::Direction::Capture, testing::chat_mic},
                                   std::pair{engine::Direction::Render, testing::chat_out}}) {
      auto e = engine::find_endpoint(direction, name);
      ASSERT_TRUE(e);
      sim::remove_endpoint(e->id);
    }
  }
  void TearDown() override {
    auto c = sim::goxlr_asio_config();
    sim::set_asio_config(c);
    sim::release_asio_hangs();
    // The stuck probe ends once its driver lets it go; then the driver answers again.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!engine::probe_asio_driver(engine::sim::goxlr_asio_name) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(sim::asio_counts().live, 0u);
    sim::reset_asio();
    sim::reset(sim::default_device_set());
  }
  testing::ScopedDataFolder folder_;
};

TEST_F(HungAsioDriver, StartsAndReadinessQuestionsShareOneProbeAndOneDriverInstance) {
  base::FakeClock clock;
  const std::size_t threads_before = thread_count();
  const std::uint32_t created_before = sim::asio_counts().created;

  GraphServicesOptions options;
  options.installed = [] { return std::vector<InstalledPlugin>{}; };
  options.asio_waits = engine::AsioWaits{10s, &clock};
  auto services = make_graph_services(std::move(options));
  const StudioRack rack;

  // The first Start waits for its one probe up to the deadline, then goes on over WASAPI,
  // where the endpoints are missing.
  std::optional<std::string> first;
  std::thread starter([&] {
    auto built = services->build_graph(rack, console_config());
    first = built ? std::string("running") : built.error().text();
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  ASSERT_TRUE(driver_loaded(created_before + 1));
  clock.advance(9999ms);
  EXPECT_EQ(clock.sleepers(), 1u) << "still waiting before the deadline";
  clock.advance(1ms);
  starter.join();
  EXPECT_EQ(first, "audio device not found: Capture \"" + testing::chat_mic + "\"");

  // The second Start does not probe again while the stuck one has not ended: it fails at once.
  auto second = services->build_graph(rack, console_config());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), *first);

  // Twenty readiness questions of the page answer false at once from the same state.
  testing::CommandRig rig;
  rig.manage_all();
  rig.dispatcher->services().goxlr_asio_ready = [&clock] {
    return engine::probe_asio_driver(engine::sim::goxlr_asio_name, engine::AsioWaits{10s, &clock})
        .has_value();
  };
  for (int i = 0; i < 20; ++i) EXPECT_EQ(rig.answer("asio_ready"), "false") << i;

  EXPECT_EQ(sim::asio_counts().created, created_before + 1) << "one driver instance was made";
  EXPECT_EQ(sim::asio_counts().live, 1u);
  EXPECT_LE(thread_count(), threads_before + 1) << "only the stuck probe's thread stays";

  // Once the driver lets its thread go, it is probed again and answers.
  auto c = sim::goxlr_asio_config();
  sim::set_asio_config(c);
  sim::release_asio_hangs();
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::string ready = "false";
  while (ready != "true" && std::chrono::steady_clock::now() < until) {
    auto a = rig.answer("asio_ready");
    ready = a ? *a : a.error();
  }
  EXPECT_EQ(ready, "true");
}

// Two questions at once while the driver hangs: one thread, one instance, both answered at the
// deadline.
TEST_F(HungAsioDriver, ConcurrentProbesWaitForTheSameAnswer) {
  base::FakeClock clock;
  const std::uint32_t created_before = sim::asio_counts().created;
  std::vector<std::string> answers(2);
  std::vector<std::thread> probers;
  for (std::size_t k = 0; k < answers.size(); ++k)
    probers.emplace_back([&, k] {
      auto r =
          engine::probe_asio_driver(engine::sim::goxlr_asio_name, engine::AsioWaits{10s, &clock});
      answers[k] = r ? std::string("ok") : r.error().text();
    });
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  ASSERT_TRUE(driver_loaded(created_before + 1));
  clock.advance(10s);
  for (auto& t : probers) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, "ASIO: driver did not answer");
  EXPECT_EQ(sim::asio_counts().created, created_before + 1);
}

// A Start over the console's driver loads it twice: once for the probe of the backend choice,
// whose answer the voice path starts from, and once for the stream itself.
TEST(AsioStart, AStartOverTheConsoleDriverProbesItOnce) {
  testing::ScopedDataFolder folder;
  sim::use_real_time_clock();
  sim::reset(sim::default_device_set());
  sim::reset_asio();
  GraphServicesOptions options;
  options.installed = [] { return std::vector<InstalledPlugin>{}; };
  auto services = make_graph_services(std::move(options));
  const std::uint32_t created_before = sim::asio_counts().created;
  auto built = services->build_graph(StudioRack{}, console_config());
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_TRUE((*built)->duplex.output().is_asio());
  EXPECT_EQ(sim::asio_counts().created, created_before + 2);
  services->write_session_report(std::move(*built), "stop");
  EXPECT_EQ(sim::asio_counts().live, 0u);
  sim::reset_asio();
  sim::reset(sim::default_device_set());
}

}  // namespace
}  // namespace quorvel::studio
#endif
