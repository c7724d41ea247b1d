// The page's log_event: one append to the event log, as the command makes it ("ui: " and the
// page's text, here as long as a line may be). Against an empty log, against a log kept full of
// such lines (its appends pay for its trims), and against a log that begins with one 10 MB line.
// The full log's time over the empty log's is what a long-running program pays for its log.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "quorvel/base/testing/temp_folder.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/event_log.hpp"

namespace quorvel::studio {
namespace {

namespace fs = std::filesystem;

// A private data home for one benchmark, with the log's folder made.
class BenchHome {
 public:
  BenchHome() : folder_("quorvel-event-log-bench") {
    ::setenv(data_home_variable, folder_.path().c_str(), 1);
    fs::create_directories(event_log_path().parent_path());
  }
  ~BenchHome() { ::unsetenv(data_home_variable); }
  static void write_log(const std::string& bytes) {
    std::ofstream out(event_log_path(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  base::testing::TempFolder folder_;
};

const std::string& page_line() {
  static const std::string line = "ui: " + std::string(event_log_line_limit - 4, 'p');
  return line;
}

void log_event_empty_log(benchmark::State& state) {
  BenchHome home;
  const fs::path log = event_log_path();
  for (auto _ : state) {
    state.PauseTiming();
    // Removed rather than cut to nothing: ext4 writes a file out when it is closed after such a
    // cut, which would be timed with the append.
    (void)::unlink(log.c_str());
    state.ResumeTiming();
    append_event_log(page_line());
  }
}
BENCHMARK(log_event_empty_log)->Unit(benchmark::kMicrosecond);

void log_event_full_log(benchmark::State& state) {
  BenchHome home;
  // Just over the limit with lines of the page's longest.
  std::string full;
  const std::string line = "1700000000.000 " + page_line() + "\n";
  while (full.size() <= event_log_limit_bytes) full += line;
  BenchHome::write_log(full);
  for (auto _ : state) append_event_log(page_line());
}
BENCHMARK(log_event_full_log)->Unit(benchmark::kMicrosecond);

void log_event_after_10mb_line(benchmark::State& state) {
  BenchHome home;
  BenchHome::write_log(std::string(10u << 20, 'z') + "\n");
  for (auto _ : state) append_event_log(page_line());
}
BENCHMARK(log_event_after_10mb_line)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvel::studio
