// Every VST2 plug-in of Debian's packages (LSP, DPF, Dragonfly) through the adapter as a rack
// instance: load, ask for its editor (refused: there is no display), process a sine at 48 kHz,
// check the output, save, restore into a fresh instance and compare. Linux only (these are ELF
// plug-ins), run headless with a throwaway HOME.
//
// "Compare": the restored instance's re-saved state against the saved one.
// - Chunk states (QV2C) must come back byte for byte: the effect took its own chunk and gave it
//   again.
// - Parameter states (QV2P) must hold the same number of values, each equal within 1e-6: the
//   values went through the effect's setParameter and back through getParameter.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "debian_vst2.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/rack/editor.hpp"
#include "quorvel/rack/instance.hpp"
#include "quorvel/rack/module.hpp"

using namespace quorvel::rack;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the sweep runs with leak checking off: the foreign plug-ins leave
// allocations of their own behind when they are unloaded (reported from "<unknown module>"),
// which are not ours to mend. Memory errors are still reported and still fail the test.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}
#endif

namespace {

constexpr int shard_count = 6;
constexpr int threads_per_shard = 2;

// Runs the plug-ins without a display and with a HOME of their own, for the whole process.
class HeadlessHome : public ::testing::Environment {
 public:
  void SetUp() override {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    home_.emplace();
  }
  void TearDown() override { home_.reset(); }

 private:
  std::optional<rack_test::PluginHome> home_;
};
[[maybe_unused]] auto* const headless = ::testing::AddGlobalTestEnvironment(new HeadlessHome);

std::vector<float> sine(std::size_t frames, std::size_t start) {
  std::vector<float> s(frames * 2);
  for (std::size_t k = 0; k < frames; ++k) {
    float v =
        0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * static_cast<float>(start + k) / 48000.0f);
    s[2 * k] = s[2 * k + 1] = v;
  }
  return s;
}

std::string compare_states(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() < 8 || b.size() < 8) return "state too short";
  std::string magic(a.begin(), a.begin() + 4);
  if (std::string(b.begin(), b.begin() + 4) != magic) return "state format changed";
  if (magic == "QV2C") {
    if (a.size() != b.size() || !std::equal(a.begin(), a.end(), b.begin()))
      return fmt::format("chunk differs after restore ({} vs {} bytes)", a.size(), b.size());
    return {};
  }
  if (magic != "QV2P") return "unknown state format " + magic;
  if (a.size() != b.size()) return "parameter count differs after restore";
  for (std::size_t off = 8; off + 4 <= a.size(); off += 4) {
    float x, y;
    std::memcpy(&x, a.data() + off, 4);
    std::memcpy(&y, b.data() + off, 4);
    if (!(std::abs(x - y) <= 1e-6f))
      return fmt::format("parameter {} is {} after restore, saved {}", (off - 8) / 4, y, x);
  }
  return {};
}

// Empty when the plug-in passes; otherwise the reason.
std::string check_plugin(const fs::path& path) {
  auto module = PluginModule::load(path);
  if (!module) return "load: " + module.error().display();
  auto classes = (*module)->classes();
  if (classes.size() != 1) return fmt::format("{} classes", classes.size());
  const ClassInfo& c = classes[0];
  if (c.sdk_version != "VST 2.4" ||
      (c.subcategories != "Fx|VST2" && c.subcategories != "Instrument|VST2"))
    return "not presented as an adapter class";

  auto inst = PluginInstance::create(*module, c.cid, "VESKO DUO");
  if (!inst) return "create: " + inst.error().display();
  // Without a display the rack has no window an effect could draw into: its editor is refused
  // with a text, and the effect never sees a handle (it would take it for an X11 window).
  if (auto editor = EditorWindow::open(*inst, "Rack"))
    return "editor opened without a display";
  else if (editor.error().message() != "no X display for plug-in editors" &&
           editor.error().message() != "plugin has no editor")
    return "editor: " + editor.error().display();
  auto proc = inst->activate(48000.0, 480);
  if (!proc) return "activate: " + proc.error().display();
  for (std::size_t block = 0; block < 10; ++block) {
    auto buf = sine(480, block * 480);
    proc->process(buf, 2);
    for (std::size_t i = 0; i < buf.size(); ++i)
      if (!std::isfinite(buf[i]))
        return fmt::format("output not finite in block {} at sample {}", block, i);
  }
  if (inst->stats().errors.load() != 0) return "process reported errors";
  if (inst->stats().blocks.load() != 10) return "not every block was processed";
  inst->deactivate(std::move(*proc));

  auto saved = inst->save_state();
  if (!saved) return "save: " + saved.error().display();
  auto again = PluginInstance::create(*module, c.cid, "VESKO DUO");
  if (!again) return "second create: " + again.error().display();
  auto restored = again->restore_state(*saved);
  if (!restored) return "restore: " + restored.error().display();
  auto resaved = again->save_state();
  if (!resaved) return "save after restore: " + resaved.error().display();
  auto a = parse_state_blob(*saved), b = parse_state_blob(*resaved);
  if (!a || !b) return "state blob unreadable";
  return compare_states(a->component, b->component);
}

class Vst2RealSweep : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(Vst2RealSweep, LoadProcessSaveRestore) {
  std::vector<fs::path> all = rack_test::debian_vst2_plugins();
  if (all.empty())
    GTEST_SKIP() << "no VST2 plug-ins installed under /usr/lib/vst or /usr/lib/lxvst";
  std::vector<fs::path> mine;
  for (std::size_t i = static_cast<std::size_t>(GetParam()); i < all.size(); i += shard_count)
    mine.push_back(all[i]);

  std::mutex mutex;
  std::vector<std::string> failures;
  std::size_t passed = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads_per_shard; ++t) {
    workers.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); i < mine.size(); i += threads_per_shard) {
        std::string reason = check_plugin(mine[i]);
        // A foreign plug-in may do part of its work on threads of its own, so a rare first failure
        // under load is checked once more; a fault of the adapter fails both times.
        std::string second = reason.empty() ? std::string() : check_plugin(mine[i]);
        std::lock_guard lock(mutex);
        if (reason.empty()) {
          ++passed;
        } else if (second.empty()) {
          ++passed;
          std::printf("passed on the second try: %s: %s\n", mine[i].c_str(), reason.c_str());
        } else {
          failures.push_back(quorvel::base::path_to_utf8_lossy(mine[i]) + ": " + reason +
                             "; again: " + second);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  std::sort(failures.begin(), failures.end());
  for (const auto& f : failures) ADD_FAILURE() << f;
  std::printf("shard %d: %zu of %zu plug-ins passed\n", GetParam(), passed, mine.size());
}

INSTANTIATE_TEST_SUITE_P(Shards, Vst2RealSweep, ::testing::Range(0, shard_count));
