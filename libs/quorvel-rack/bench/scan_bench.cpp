// A scan of 50 plug-in files: cold (every file probed in its own scanner child) and warm (every
// report taken from the cache). Reported as seconds per file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "quorvel/rack/scan.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel::rack;

constexpr int file_count = 50;

const ScanOptions& fixture() {
  static const ScanOptions options = [] {
    fs::path root = fs::temp_directory_path() / "qvs-scan-bench";
    fs::remove_all(root);
    fs::create_directories(root / "VST3");
    for (int i = 0; i < file_count; ++i) {
      // A bundle's binary carries the bundle's own name.
      fs::path bundle = root / "VST3" / ("Good" + std::to_string(i) + ".vst3");
      fs::path binary = module_binary_path(bundle);
      fs::create_directories(binary.parent_path());
      fs::copy_file(module_binary_path(fs::path(QVS_PLUGIN_DIR) / "QvsGood.vst3"), binary);
    }
    ScanOptions o;
    o.cache_path = root / "studio" / "scan-cache.json";
    o.vst3_folders = {root / "VST3"};
    o.program = fs::path(QVS_SCAN_CHILD);
    return o;
  }();
  return options;
}

void run(benchmark::State& state, bool rescan) {
  ScanOptions o = fixture();
  o.rescan = rescan;
  if (!rescan) (void)scan_plugin_library(o);  // fill the cache once
  for (auto _ : state) {
    auto s = scan_plugin_library(o);
    if (!s || s->modules != file_count || s->usable != file_count) {
      state.SkipWithError("scan did not find every file usable");
      break;
    }
  }
  state.counters["s_per_file"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * file_count,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ScanCold(benchmark::State& state) {
  run(state, true);
}
void BM_ScanWarm(benchmark::State& state) {
  run(state, false);
}

// A cold scan of a real plug-in folder with another program as the scanner child (the
// application itself, to compare two builds of it): QUORVEL_SCAN_PROGRAM names the program (the
// benchmark is skipped without it), QUORVEL_SCAN_VST2 the VST 2 folder (Debian's by default).
void BM_ScanColdProgram(benchmark::State& state) {
  const char* program = std::getenv("QUORVEL_SCAN_PROGRAM");
  if (program == nullptr) {
    state.SkipWithError("QUORVEL_SCAN_PROGRAM is not set");
    return;
  }
  const char* folder = std::getenv("QUORVEL_SCAN_VST2");
  ScanOptions o;
  o.cache_path = fs::temp_directory_path() / "qvs-scan-bench-program" / "scan-cache.json";
  o.vst2_folders = {fs::path(folder ? folder : "/usr/lib/vst")};
  o.program = program;
  o.rescan = true;
  std::uint64_t modules = 0;
  for (auto _ : state) {
    auto s = scan_plugin_library(o);
    if (!s) {
      state.SkipWithError(s.error().c_str());
      break;
    }
    modules = s->modules;
  }
  state.counters["modules"] = static_cast<double>(modules);
}

BENCHMARK(BM_ScanCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ScanColdProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ScanWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
