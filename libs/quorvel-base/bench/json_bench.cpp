// Parsing and writing a rack-like document of about 1 MB, with nlohmann::json on the same input in
// the same run; the ratios (ours / nlohmann, lower is faster) of the medians of five repetitions
// are printed at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/json.hpp"

namespace json = quorvel::base::json;

namespace {

// The benchmarks' data model: a Rack holds slots of its own and named mixes with slots of theirs,
// and a slot may carry a Quick. Each type lists its fields in json_record(), which is where its
// member pointers are tied to JSON names. The list is a function-local static, so it is built on
// the first call and not again inside a timed loop.
struct Quick {
  std::uint32_t id = 0;
  std::string title;
  double value = 0.0;
  std::string text;
  static const json::Record& json_record() {
    static const json::Record r = json::record<Quick>(
        "Quick", {json::field<&Quick::id>("id"), json::field<&Quick::title>("title"),
                  json::field<&Quick::value>("value"), json::field<&Quick::text>("text")});
    return r;
  }
};

struct Slot {
  std::string path, cid, name, vendor;
  bool bypass = false;
  std::string state_b64;
  std::optional<Quick> quick;
  static const json::Record& json_record() {
    static const json::Record r = json::record<Slot>(
        "Slot", {json::field<&Slot::path>("path"), json::field<&Slot::cid>("cid"),
                 json::field<&Slot::name>("name"), json::field<&Slot::vendor>("vendor"),
                 json::field<&Slot::bypass>("bypass", json::defaulted),
                 json::field<&Slot::state_b64>("state_b64", json::defaulted),
                 json::field<&Slot::quick>("quick")});
    return r;
  }
};

struct Mix {
  std::string output;
  bool to_mic = false;
  float gain_db = 0.0f;
  std::vector<Slot> slots;
  static const json::Record& json_record() {
    static const json::Record r =
        json::record<Mix>("Mix", {json::field<&Mix::output>("output"),
                                  json::field<&Mix::to_mic>("to_mic", json::defaulted),
                                  json::field<&Mix::gain_db>("gain_db", json::defaulted),
                                  json::field<&Mix::slots>("slots", json::defaulted)});
    return r;
  }
};

struct Rack {
  std::vector<Slot> slots;
  bool ai_focus = false;
  float ai_focus_amount = 1.0f;
  std::uint32_t settings_v = 0;
  std::map<std::string, Mix> mixes;
  static const json::Record& json_record() {
    static const json::Record r = json::record<Rack>(
        "Rack", {json::field<&Rack::slots>("slots"),
                 json::field<&Rack::ai_focus>("ai_focus", json::defaulted),
                 json::field<&Rack::ai_focus_amount>("ai_focus_amount", json::defaulted),
                 json::field<&Rack::settings_v>("settings_v", json::defaulted),
                 json::field<&Rack::mixes>("mixes", json::defaulted)});
    return r;
  }
};

// Slot number i, computed from i alone, so every run measures the same document. The backslashes
// in the path and the quotes in the name must be escaped in JSON, which puts escape handling into
// the timings.
Slot make_slot(int i) {
  Slot s;
  s.path = "C:\\Program Files\\Common Files\\VST3\\Plugin " + std::to_string(i) + ".vst3";
  // 30 fixed characters plus a two-digit number from 10 to 99 keep the text at 32 characters; the
  // values repeat every 90 slots.
  s.cid = "0123456789ABCDEF0123456789ABCD" + std::to_string(10 + i % 90);
  s.name = "Plugin \"" + std::to_string(i) + "\" é";
  s.vendor = "Vendor";
  s.bypass = i % 3 == 0;
  // Lengths run from 200 to 499 characters and then start over: slot 299 gets 499, slot 300 gets
  // 200.
  s.state_b64 = std::string(200 + i % 300, 'A');
  // Odd slots only, so half of the slots leave the optional empty.
  if (i % 2) s.quick = Quick{static_cast<std::uint32_t>(i), "Mix", 0.001 * i, "50 %"};
  return s;
}

// About 1 MB of pretty rack JSON.
const std::string& document() {
  // Built on the first call and shared by all benchmarks, which therefore work from identical
  // bytes.
  static const std::string doc = [] {
    Rack rack;
    int n = 0;
    for (; n < 800; ++n) rack.slots.push_back(make_slot(n));
    for (const char* ch :
         {"Chat", "Console", "Game", "LineIn", "Mic", "Music", "Sample", "System"}) {
      Mix m;
      m.output = std::string("Output ") + ch;
      m.gain_db = -3.25f;
      // n runs on from the 800 rack slots: "Chat" gets 800 to 899 and "System" 1500 to 1599, 1600
      // slots in total.
      for (int i = 0; i < 100; ++i) m.slots.push_back(make_slot(n++));
      rack.mixes[ch] = std::move(m);
    }
    return json::to_pretty(rack).value();
  }();
  return doc;
}

void BM_ParseValue_Ours(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // The result lives for one iteration, so the time includes destroying it as well as parsing.
    auto v = json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_ReadRecord_Ours(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // Goes from text to typed structs, unlike the generic value of the other parse benchmarks.
    auto r = json::from_text<Rack>(doc);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_Parse_Nlohmann(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_WriteRecordPretty_Ours(benchmark::State& state) {
  // Reading the record happens once, before the loop, so only the writing is timed.
  const Rack rack = json::from_text<Rack>(document()).value();
  for (auto _ : state) {
    auto t = json::to_pretty(rack);
    benchmark::DoNotOptimize(t);
  }
  // Counts the size of the shared document, not the length of t, so the byte rates of all the
  // benchmarks rest on the same number.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

void BM_WriteValuePretty_Ours(benchmark::State& state) {
  const json::Value v = json::parse(document()).value();
  for (auto _ : state) {
    auto t = json::write(v, json::Layout::pretty);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

void BM_DumpPretty_Nlohmann(benchmark::State& state) {
  const nlohmann::json v = nlohmann::json::parse(document());
  for (auto _ : state) {
    // An indent of 2 selects nlohmann's pretty layout.
    auto t = v.dump(2);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

// main() looks the times up by these function names, so a renamed benchmark must be renamed there
// too, or its ratio is silently left out. Both sides of a ratio need the same unit, because the
// reported times are expressed in it.
BENCHMARK(BM_ParseValue_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRecord_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRecordPretty_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteValuePretty_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpPretty_Nlohmann)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's median time per iteration over its repetitions for the ratios (a
// single run's time when it ran once). The reporter also sees the aggregates when only they are
// displayed (--benchmark_report_aggregates_only).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // The bare function name, without suffixes such as the repetition count, so it equals the
      // name main() asks for.
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians[name] = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Iteration) {
        // Each repetition overwrites the one before; the value matters only when no median
        // arrives.
        singles[name] = r.GetAdjustedRealTime();
      }
    }
    // The base class still prints the usual table.
    ConsoleReporter::ReportRuns(runs);
  }
  // Prefers the median, falls back to the single run, and gives none for a benchmark that did not
  // run or failed.
  std::optional<double> time(const std::string& name) const {
    if (auto m = medians.find(name); m != medians.end()) return m->second;
    if (auto s = singles.find(name); s != singles.end()) return s->second;
    return std::nullopt;
  }
  std::map<std::string, double> medians, singles;
};

// Repetitions unless the command line chooses: a single run is at the mercy of a busy machine.
std::vector<char*> with_default_repetitions(int argc, char** argv) {
  // Static because the returned vector keeps a pointer to it, and a writable array because the
  // arguments are char*.
  static char repetitions[] = "--benchmark_repetitions=5";
  std::vector<char*> args(argv, argv + argc);
  bool given = false;
  // Matches by prefix, so any value given on the command line suppresses the default of five.
  for (int i = 1; i < argc; ++i)
    given = given || std::string_view(argv[i]).starts_with("--benchmark_repetitions");
  if (!given) args.push_back(repetitions);
  // Ends the list with a null pointer, as argv does; main() leaves it out of the count.
  args.push_back(nullptr);
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = with_default_repetitions(argc, argv);
  // Without arguments the vector holds the program name, the default flag and the null, so the
  // count is 2.
  int count = static_cast<int>(args.size()) - 1;
  // Removes the flags it recognises and lowers count, so whatever remains after the program name
  // is unknown to the library.
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  // Also builds the document before any benchmark starts.
  std::printf("document: %zu bytes\n", document().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* ours, const char* theirs) {
    auto a = reporter.time(ours);
    auto b = reporter.time(theirs);
    // A benchmark left out by a filter has no time, so its ratio is skipped; the last test avoids
    // dividing by zero.
    if (!a || !b || *b <= 0) return;
    std::printf("ratio %-28s / %-24s = %.2f (medians)\n", ours, theirs, *a / *b);
  };
  // With 4 ms for ours and 8 ms for nlohmann this prints 0.50.
  ratio("BM_ParseValue_Ours", "BM_Parse_Nlohmann");
  ratio("BM_ReadRecord_Ours", "BM_Parse_Nlohmann");
  ratio("BM_WriteRecordPretty_Ours", "BM_DumpPretty_Nlohmann");
  ratio("BM_WriteValuePretty_Ours", "BM_DumpPretty_Nlohmann");
  benchmark::Shutdown();
  return 0;
}
