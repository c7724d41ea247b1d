// The scan: one scanner child per stale plug-in file, four at a time, merged into the cache.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "quorvel/base/files.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/rack/scan.hpp"
#include "quorvel/rack/scan_process.hpp"

namespace quorvel::rack {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto poll_interval = std::chrono::milliseconds(20);
constexpr std::size_t worker_count = 4;

std::uint64_t whole_ms(Clock::time_point start) {
  auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Everything the child writes, kept up to scan_output_limit bytes; the rest is drained and
// dropped so that the child never blocks on a full pipe.
class OutputReader {
 public:
  explicit OutputReader(PipeReader pipe) : pipe_(std::move(pipe)) {
    thread_ = std::thread([this] { run(); });
  }
  ~OutputReader() { stop(); }

  // Waits up to `deadline` for the end of the stream, then stops the reader; the text read.
  std::string finish(std::chrono::nanoseconds deadline) {
    {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, deadline, [this] { return done_; });
    }
    stop();
    return base::utf8_lossy(bytes_);
  }

 private:
  void run() {
    char buffer[4096];
    while (!stop_.load()) {
      auto r = pipe_.read(buffer, std::chrono::milliseconds(50));
      if (r.what == PipeReader::Read::idle) continue;
      if (r.what != PipeReader::Read::data) break;
      std::size_t room = scan_output_limit - std::min(scan_output_limit, bytes_.size());
      bytes_.append(buffer, std::min(room, r.bytes));
    }
    pipe_.close();
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  PipeReader pipe_;
  std::string bytes_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

ScanReport failure(const std::filesystem::path& path, ScanStatus status, std::string detail,
                   Clock::time_point start) {
  ScanReport r;
  r.path = path;
  r.stamp = file_stamp(path);
  r.status = status;
  r.detail = std::move(detail);
  r.scan_ms = whole_ms(start);
  return r;
}

std::string exit_status_text(std::uint32_t code) {
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

struct SharedScan {
  const std::vector<std::filesystem::path>& stale;
  const ScannerCommand& command;
  std::chrono::nanoseconds limit;
  std::atomic<std::size_t> next{0};
  std::mutex slots_mutex;
  std::vector<std::optional<ScanReport>> slots;
};

void scan_worker(SharedScan& s) {
  for (;;) {
    std::size_t i = s.next.fetch_add(1);
    if (i >= s.stale.size()) return;
    ScanReport r = scan_one_in_child(s.command, s.stale[i], s.limit);
    std::lock_guard lock(s.slots_mutex);
    s.slots[i] = std::move(r);
  }
}

std::mutex& scan_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

ScanReport scan_one_in_child(const ScannerCommand& command, const std::filesystem::path& path,
                             std::chrono::nanoseconds limit) {
  auto start = Clock::now();
  // The child is handed the path as text, and its report names it in JSON: a path that is not
  // valid Unicode cannot go either way whole (on Windows the child would get another path's text).
  if (auto text = base::path_to_utf8(path); !text) {
    return failure(
        path, ScanStatus::load_failed,
        fmt::format("cannot start scanner: the path is {}", base::text_error_text(text.error())),
        start);
  }
  std::vector<std::string> args = command.args;
  args.push_back(child_path_argument(path));
  auto child = ChildProcess::spawn(command.program, args);
  if (!child) {
    return failure(path, ScanStatus::load_failed,
                   fmt::format("cannot start scanner: {}", child.error()), start);
  }
  std::optional<OutputReader> reader;
  try {
    reader.emplace(child->take_output());
  } catch (...) {
    // No reader thread: the child is ended with its tree (the destructor) and counts as crashed.
    child->terminate_tree();
    auto code = child->wait();
    return failure(path, ScanStatus::crashed,
                   fmt::format("scanner process died (exit 0x{:08X})", code.value_or(1)), start);
  }

  bool timed_out = false;
  std::uint32_t code = 0;
  for (;;) {
    auto p = child->poll();
    if (p.state == ChildProcess::State::exited) {
      code = p.exit_code;
      break;
    }
    if (p.state == ChildProcess::State::unknown) {
      timed_out = true;
      break;
    }
    if (Clock::now() - start > limit) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(poll_interval);
  }
  // Whatever the child started ends with it: a process left behind holding the pipe open would
  // otherwise keep the reader (and the scan) waiting.
  child->terminate_tree();
  child->wait();
  std::string text = reader->finish(scan_reader_deadline);
  reader.reset();

  if (timed_out) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return failure(path, ScanStatus::timed_out,
                   fmt::format("no answer within {} s (hung or waiting on a dialog)", secs), start);
  }
  auto report = read_report_line(text);
  if (!report) {
    return failure(path, ScanStatus::crashed,
                   fmt::format("scanner process died (exit 0x{:08X})", code), start);
  }
  // The child's word is taken for what it probed, never for which file it was or its stamp.
  report->path = path;
  report->stamp = file_stamp(path);
  report->scan_ms = whole_ms(start);
  if (code != 0) {
    report->detail = fmt::format("scanner exited with {} after reporting (crash on unload?)",
                                 exit_status_text(code));
  }
  return std::move(*report);
}

std::expected<ScanSummary, std::string> scan_plugin_library(const ScanOptions& options) {
  // The page and the cloud fetch may both ask for a scan: they run one after the other.
  std::lock_guard scan_lock(scan_mutex());
  bool damaged = false;
  ScanCache cache = ScanCache::load(options.cache_path, &damaged);
  if (options.rescan) cache = ScanCache{};
  if (damaged && options.on_damaged_cache) options.on_damaged_cache(options.cache_path);

  std::vector<std::filesystem::path> candidates = list_vst3_candidates(options.vst3_folders);
  auto vst2 = list_vst2_candidates(options.vst2_folders);
  candidates.insert(candidates.end(), vst2.begin(), vst2.end());

  std::vector<std::filesystem::path> stale;
  for (const auto& c : candidates) {
    if (!cache.fresh(c)) stale.push_back(c);
  }

  ScannerCommand command;
  if (options.program) {
    command.program = *options.program;
  } else {
    auto exe = base::os::executable_path();
    if (!exe) return std::unexpected(exe.error().message);
    command.program = *exe;
  }
  command.args = options.args;

  auto start = Clock::now();
  SharedScan shared{stale, command, options.limit, {}, {}, {}};
  shared.slots.resize(stale.size());
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < worker_count; ++i) {
    try {
      workers.emplace_back([&shared] { scan_worker(shared); });
    } catch (...) {
      break;  // the workers already started take every file
    }
  }
  if (workers.empty()) scan_worker(shared);
  for (auto& w : workers) w.join();

  for (auto& slot : shared.slots) {
    if (slot) cache.store(std::move(*slot));
  }
  // The one path rule of the cache keys decides which entries are still candidates.
  std::unordered_set<std::string, base::winpath::Hash, base::winpath::Equal> listed;
  for (const auto& c : candidates) listed.insert(ScanCache::key(c));
  std::erase_if(cache.reports, [&](const auto& entry) { return !listed.contains(entry.first); });
  if (auto saved = cache.save(options.cache_path); !saved) return std::unexpected(saved.error());

  ScanSummary summary;
  summary.modules = cache.reports.size();
  summary.usable = cache.usable_plugins().size();
  for (const auto& [key, r] : cache.reports) {
    if (r.status != ScanStatus::ok) ++summary.failed;
  }
  auto d = Clock::now() - start;
  summary.seconds = d.count() < 0 ? 0.0 : std::chrono::duration<double>(d).count();
  return summary;
}

}  // namespace quorvel::rack
