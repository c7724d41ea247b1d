// The probe a scanner child runs on one plug-in file.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "quorvel/base/path_text.hpp"
#include "quorvel/rack/instance.hpp"
#include "quorvel/rack/scan.hpp"
#include "quorvel/rack/scan_process.hpp"

namespace quorvel::rack {

namespace {

using Clock = std::chrono::steady_clock;

// Loads one plug-in file, tries out each audio class in it and writes the result as a single
// report line. scan_one_child calls probe_module, which calls probe_class for each matching class;
// that creates an instance, reads its buses and parameters, and has run_test push silence and then
// noise through it. A class that cannot be used still yields a record, with the reason in its
// error. The line is written only after the whole module has been probed, so a crash before that
// leaves no report.
constexpr std::int32_t bypass_flag = 1 << 16;
constexpr std::size_t probe_channels = 2;
constexpr std::size_t probe_samples = probe_max_block * probe_channels;
constexpr std::size_t silent_blocks = 4;

std::uint64_t whole_ms(Clock::time_point start) {
  auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// One xorshift step, then scaling to about -0.1 to 0.1. A state of 0x80000000 after the shifts
// gives 0.5 - 0.5 = 0. The state must not start at zero, because it would stay there.
float noise_sample(std::uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  float f = static_cast<float>(x);
  f = f * 0x1p-32f + (-0.5f);
  return f * 0.2f;
}

struct TestResult {
  Clock::duration slowest{};
  bool finite = true;
};

TestResult run_test(PluginProcessor& processor) {
  TestResult r;
  // A fixed seed gives every class the same noise on every run.
  std::uint32_t x = 0x12345678u;
  std::vector<float> buffer(probe_samples);
  for (std::size_t b = 0; b < probe_blocks; ++b) {
    // process works in place, so the previous block's output has to be cleared before the next
    // input is written.
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    if (b >= silent_blocks) {
      for (float& s : buffer) s = noise_sample(x);
    }
    auto t0 = Clock::now();
    processor.process(buffer, probe_channels);
    auto t1 = Clock::now();
    // Only the process call lies between the two clock readings; filling and checking the buffer
    // is not counted.
    r.slowest = std::max(r.slowest, t1 - t0);
    for (float s : buffer) {
      // The test goes on after a bad sample, so the slowest time still covers all blocks.
      if (!std::isfinite(s)) r.finite = false;
    }
  }
  return r;
}

PluginDesc probe_class(const std::shared_ptr<PluginModule>& module, const ClassInfo& info,
                       std::string_view host_name) {
  PluginDesc d;
  d.class_info = info;
  // Matches anywhere in the text, so "Instrument|Synth" is turned away here, before an instance is
  // created.
  if (info.subcategories.find("Instrument") != std::string::npos) {
    d.error = "instrument (Rack hosts effects only)";
    return d;
  }
  auto inst = PluginInstance::create(module, info.cid, host_name);
  if (!inst) {
    d.error = inst.error().display();
    return d;
  }
  const BusLayout& buses = inst->buses();
  d.main_in = buses.main_in;
  d.main_out = buses.main_out;
  // The main bus is not counted: three input buses give 2, and none gives 0 instead of wrapping
  // below zero.
  d.extra_in_buses = buses.in_buses > 0 ? buses.in_buses - 1 : 0;
  d.params = inst->params().size();
  for (const ParamInfo& p : inst->params()) {
    if (p.flags & bypass_flag) d.has_bypass_param = true;
  }
  // Tested after the fields above are filled, so a refused class still reports its buses and
  // parameters.
  if (d.main_in == 0) {
    d.error = "no audio input (generator/instrument)";
    return d;
  }
  auto processor = inst->activate(probe_rate, probe_max_block);
  if (!processor) {
    d.error = processor.error().display();
    return d;
  }
  if (auto& p = inst->core()->processor) d.latency_samples = p->getLatencySamples();
  TestResult test = run_test(*processor);
  // Read before deactivate, to which the processor is handed over.
  std::uint64_t failed = inst->stats().errors.load();
  inst->deactivate(std::move(*processor));
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(test.slowest).count();
  // Converts whole seconds and the rest apart, then scales to microseconds: 1,500,000 ns gives (0
  // + 0.0015) * 1e6 = 1500.
  d.probe_block_us =
      (static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9) *
      1e6;
  if (!test.finite) {
    d.error = "output contained NaN/inf";
  } else if (failed > 0) {
    d.error = fmt::format("process() failed {} times", failed);
  } else {
    d.usable = true;
  }
  return d;
}

}  // namespace

ScanReport probe_module(std::string_view path_arg, std::string_view host_name) {
  auto start = Clock::now();
  ScanReport report;
  std::filesystem::path path = base::utf8_to_path_lossy(path_arg);
  report.path = path;
  auto module = PluginModule::load(path);
  if (!module) {
    report.stamp = file_stamp(path);
    report.status = ScanStatus::load_failed;
    report.detail = module.error().display();
    report.scan_ms = whole_ms(start);
    return report;
  }
  const std::vector<ClassInfo> classes = (*module)->classes();
  for (const ClassInfo& info : classes) {
    // Classes of other categories are skipped here but still count as classes for the empty check
    // below.
    if (info.category != "Audio Module Class") continue;
    report.plugins.push_back(probe_class(*module, info, host_name));
  }
  report.stamp = file_stamp(path);
  report.vendor = (*module)->vendor();
  report.scan_ms = whole_ms(start);
  report.status = ScanStatus::ok;
  // A module that loads but describes no class at all would otherwise look like a file of
  // helper classes only.
  if (classes.empty()) report.detail = std::string(no_class_detail);
  // Drops this function's hold on the module once everything needed from it has been copied into
  // the report.
  module->reset();
  return report;
}

// If the report cannot be serialized, only err gets text. The parent then finds no marked line and
// treats the child as crashed.
void scan_one_child(std::string_view path, std::string_view host_name, std::FILE* out,
                    std::FILE* err) {
  ScanReport report = probe_module(path, host_name);
  auto line = report_line(report);
  if (!line) {
    std::string text = fmt::format("cannot serialize report: {}\n", line.error().message);
    std::fwrite(text.data(), 1, text.size(), err);
    std::fflush(err);
    return;
  }
  // The report line ends in a line feed only.
  use_binary_output(out);
  std::fwrite(line->data(), 1, line->size(), out);
  // Pushes the line out of the stream's buffer now, so it does not depend on an orderly exit of
  // the process.
  std::fflush(out);
}

}  // namespace quorvel::rack
