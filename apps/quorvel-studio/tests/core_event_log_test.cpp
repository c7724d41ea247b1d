#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#endif

#include "quorvel/base/clock.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/testing/fake_clock.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/studio/core/event_log.hpp"
#include "tests/fixtures/core/other_owner.hpp"
#include "tests/fixtures/core/scoped_data_folder.hpp"

namespace quorvel::studio {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedDataFolder;
using testing::write_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// `count` lines "line NNNNN" padded with 'x' to `width` bytes each, line feed included.
std::string numbered_lines(int count, std::size_t width, const char* ending = "\n") {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string l = fmt::format("line {:05} ", i);
    const std::size_t end_len = std::string_view(ending).size();
    l.append(width - l.size() - end_len, 'x');
    out += l + ending;
  }
  return out;
}

TEST(EventLog, FirstAppendCreatesTheFoldersAndOneLine) {
  ScopedDataFolder folder;
  base::FakeClock clock(1'700'000'000'042);
  append_event_log("audio started", clock);
  EXPECT_EQ(event_log_path(), folder.data() / "logs" / "events.log");
  EXPECT_EQ(read_file(folder.data() / "logs" / "events.log"), "1700000000.042 audio started\n");
}

TEST(EventLog, TimeStamps) {
  struct Case {
    std::int64_t unix_ms;
    std::string text;
    std::string line;
  } cases[] = {
      {1'005, "x", "1.005 x\n"},
      {1'700'000'000'042, "ui: hello", "1700000000.042 ui: hello\n"},
      {0, "zero", "0.000 zero\n"},
      {999, "", "0.999 \n"},
      {-1'500, "before 1970", "0.000 before 1970\n"},
      {60'000, "minute", "60.000 minute\n"},
  };
  for (const Case& c : cases) {
    ScopedDataFolder folder;
    base::FakeClock clock;
    clock.set_unix_ms(c.unix_ms);
    append_event_log(c.text, clock);
    EXPECT_EQ(read_file(event_log_path()), c.line) << c.unix_ms;
  }
}

TEST(EventLog, RealClockStampsTheCurrentTime) {
  ScopedDataFolder folder;
  const auto before = base::real_clock().unix_ms() / 1000;
  append_event_log("now");
  const auto after = base::real_clock().unix_ms() / 1000;
  const std::string line = read_file(event_log_path());
  const auto seconds = std::stoull(line.substr(0, line.find('.')));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_THAT(line, ::testing::EndsWith(" now\n"));
}

TEST(EventLog, ControlCharactersCannotForgeLines) {
  ScopedDataFolder folder;
  base::FakeClock clock(2'000);
  append_event_log("a\nb\r\n1.000 forged\tc\x1b[31m\x7f|\u0085|\u00e9", clock);
  EXPECT_EQ(read_file(event_log_path()),
            "2.000 a\\nb\\r\\n1.000 forged\\tc\\u001b[31m\\u007f|\\u0085|\u00e9\n");
  // The back slash is escaped too, so that a line feed and a written "\n" differ; other text
  // stays as written.
  EXPECT_EQ(escape_event_text("C:\\Users\\x \u6570"), "C:\\\\Users\\\\x \u6570");
  EXPECT_EQ(escape_event_text("a\\nb"), "a\\\\nb");
  EXPECT_NE(escape_event_text("a\\nb"), escape_event_text("a\nb"));
}

TEST(EventLog, TrimsOnlyAboveTheLimit) {
  ScopedDataFolder folder;
  base::FakeClock clock(1'005);
  const fs::path file = folder.data() / "logs" / "events.log";

  // 4,096 lines of 64 bytes: exactly 262,144 bytes, not trimmed.
  const std::string at_limit = numbered_lines(4096, 64);
  ASSERT_EQ(at_limit.size(), 262'144u);
  write_file(file, at_limit);
  append_event_log("kept", clock);
  EXPECT_EQ(read_file(file), at_limit + "1.005 kept\n");

  // One byte more (the last line 65 bytes): cut to the last 2,000 lines before the append.
  std::string over = numbered_lines(4095, 64) + numbered_lines(1, 65).replace(5, 5, "04095");
  ASSERT_EQ(over.size(), 262'145u);
  write_file(file, over);
  append_event_log("trimmed", clock);
  const auto lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 2001u);
  EXPECT_THAT(lines.front(), ::testing::StartsWith("line 02096 "));
  EXPECT_THAT(lines[1999], ::testing::StartsWith("line 04095 "));
  EXPECT_EQ(lines.back(), "1.005 trimmed");
  EXPECT_EQ(read_file(file).size(), 1999u * 64 + 65 + 14);
  // No temporary file is left beside the log.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

#ifndef _WIN32
// The file's identity: a trim writes a new file in the log's place, an append does not.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}
#endif

// Few long lines over the limit: the trim keeps only the newest that fit in its byte budget, with
// single line feeds, so the file ends under the limit and the next appends only append.
TEST(EventLog, FewLongLinesAreCutToTheByteBudgetWithSingleLineFeeds) {
  ScopedDataFolder folder;
  base::FakeClock clock(3'000);
  const fs::path file = folder.data() / "logs" / "events.log";
  // Ten lines of 30,000 bytes with CR LF endings, the last one without an ending: the newest
  // four fit in 131,072 bytes once their endings are single line feeds.
  std::string text = numbered_lines(10, 30'000, "\r\n");
  text.resize(text.size() - 2);
  write_file(file, text);
  append_event_log("one", clock);
  std::string expected = numbered_lines(10, 29'999, "\n").substr(6 * 29'999) + "3.000 one\n";
  EXPECT_EQ(read_file(file), expected);
#ifndef _WIN32
  const ino_t trimmed = inode_of(file);
  append_event_log("two", clock);
  EXPECT_EQ(read_file(file), expected + "3.000 two\n");
  EXPECT_EQ(inode_of(file), trimmed);
#endif
}

#ifndef _WIN32
// Lines as long as a line may be: after a trim the file is rewritten again only once the appends
// since have filled the room the trim left, never at every append.
TEST(EventLog, LongLinesAreTrimmedOnlyOnceTheRoomIsUsed) {
  ScopedDataFolder folder;
  base::FakeClock clock(7'000);
  const fs::path file = folder.data() / "logs" / "events.log";
  write_file(file, numbered_lines(70, 4'096));
  const std::string text(event_log_line_limit, 'p');
  append_event_log(text, clock);
  auto lines = lines_of(read_file(file));
  // The newest 32 old lines fit in 131,072 bytes; the new one follows them.
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_THAT(lines.front(), ::testing::StartsWith("line 00038 "));
  EXPECT_EQ(lines.back(), "7.000 " + text);
  const ino_t trimmed = inode_of(file);
  // 31 more lines of 4,103 bytes: the file reaches 262,368 bytes without a trim.
  for (int i = 0; i < 31; ++i) append_event_log(text, clock);
  EXPECT_EQ(inode_of(file), trimmed);
  EXPECT_EQ(read_file(file).size(), 32u * 4'096 + 32 * 4'103);
  // The next one finds the file over the limit and trims it again, to its newest 31 lines.
  append_event_log(text, clock);
  EXPECT_NE(inode_of(file), trimmed);
  lines = lines_of(read_file(file));
  EXPECT_EQ(lines.size(), 32u);
  EXPECT_EQ(lines.front(), "7.000 " + text);
}
#endif

// A line longer than the whole budget is dropped by the trim; only the end of such a file is read.
TEST(EventLog, ALineLongerThanTheBudgetIsDropped) {
  ScopedDataFolder folder;
  base::FakeClock clock(8'000);
  const fs::path file = folder.data() / "logs" / "events.log";
  write_file(file, "first\n" + std::string(10u << 20, 'z'));
  append_event_log("after", clock);
  EXPECT_EQ(read_file(file), "8.000 after\n");
  write_file(file, std::string(10u << 20, 'z') + "\nlast\n");
  append_event_log("after", clock);
  EXPECT_EQ(read_file(file), "last\n8.000 after\n");
}

TEST(EventLog, FileThatIsNotUtf8IsTrimmedThroughALossyDecode) {
  ScopedDataFolder folder;
  base::FakeClock clock(4'000);
  const fs::path file = folder.data() / "logs" / "events.log";
  std::string text;
  for (int i = 0; i < 3000; ++i)
    text += fmt::format("bad \xff\xfe byte {:05} {}\n", i, std::string(80, 'y'));
  ASSERT_GT(text.size(), 262'144u);
  write_file(file, text);
  append_event_log("after", clock);
  const auto lines = lines_of(read_file(file));
  // Each line is 103 bytes once its two bad bytes are replacement characters.
  const std::size_t kept = event_log_trim_bytes / 103;
  ASSERT_EQ(lines.size(), kept + 1);
  EXPECT_EQ(lines.front(),
            fmt::format("bad \ufffd\ufffd byte {:05} {}", 3000 - kept, std::string(80, 'y')));
  EXPECT_EQ(lines[kept - 1], fmt::format("bad \ufffd\ufffd byte 02999 {}", std::string(80, 'y')));
  EXPECT_EQ(lines.back(), "4.000 after");
}

TEST(EventLog, EightThreadsLoseAndTearNoLine) {
  ScopedDataFolder folder;
  base::FakeClock clock(1'700'000'000'042);
  constexpr int threads = 8;
  constexpr int per_thread = 1000;
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i)
          append_event_log(fmt::format("t{} n{:04}", t, i), clock);
      });
    }
  }
  const auto lines = lines_of(read_file(event_log_path()));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
  std::vector<int> next(threads, 0);
  for (const std::string& l : lines) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(l.c_str(), "1700000000.042 t%d n%d", &t, &n), 2) << l;
    ASSERT_EQ(l, fmt::format("1700000000.042 t{} n{:04}", t, n));
    ASSERT_TRUE(t >= 0 && t < threads);
    // Each thread's lines appear once each, in the order it wrote them.
    ASSERT_EQ(n, next[t]) << l;
    ++next[t];
  }
}

TEST(EventLog, ConcurrentAppendsAcrossTrimsKeepEveryLineWhole) {
  ScopedDataFolder folder;
  base::FakeClock clock(5'000);
  write_file(folder.data() / "logs" / "events.log", numbered_lines(4000, 100));
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          append_event_log(fmt::format("t{} n{:04} {}", t, i, std::string(50, 'z')), clock);
        }
      });
    }
  }
  const auto lines = lines_of(read_file(event_log_path()));
  ASSERT_LE(lines.size(), 2000u + 4 * 300);
  std::set<std::string> seen;
  for (const std::string& l : lines) {
    if (l.starts_with("line ")) {
      EXPECT_EQ(l.size(), 99u);
      continue;
    }
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(l.c_str(), "5.000 t%d n%d", &t, &n), 2) << l;
    EXPECT_EQ(l, fmt::format("5.000 t{} n{:04} {}", t, n, std::string(50, 'z')));
    EXPECT_TRUE(seen.insert(l).second) << "twice: " << l;
  }
  // Nothing follows the last append of all, which is some writer's last line.
  EXPECT_THAT(lines.back(), ::testing::HasSubstr(" n0299 "));
}

// One line never grows past the cap, whatever the caller hands over, and it is cut at the start
// of a character.
TEST(EventLog, LongTextsAreCutToOneBoundedLine) {
  ScopedDataFolder folder;
  append_event_log(std::string(10u << 20, 'x'));
  std::string two_byte;
  for (int i = 0; i < 5000; ++i) two_byte += "\u00e9";
  append_event_log("a" + two_byte);
  append_event_log("short");
  const std::string log = read_file(event_log_path());
  ASSERT_TRUE(log.ends_with('\n'));
  const std::vector<std::string> lines = lines_of(log);
  ASSERT_EQ(lines.size(), 3u);
  const std::string marker = "... (cut at 4096 bytes)";
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string text = lines[i].substr(lines[i].find(' ') + 1);
    EXPECT_TRUE(text.ends_with(marker)) << text.substr(text.size() - 40);
    EXPECT_LE(text.size(), event_log_line_limit + marker.size());
    EXPECT_GE(text.size(), event_log_line_limit - 1 + marker.size());
  }
  EXPECT_TRUE(base::is_valid_utf8(lines[1]));
  EXPECT_TRUE(lines[2].ends_with(" short"));
}

#ifndef _WIN32
// A folder or a pipe where the log belongs is neither waited on nor lost: it is kept aside and the
// log starts afresh, its first line saying so.
TEST(EventLog, AFolderOrAPipeInTheLogsPlaceIsKeptAside) {
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "folder");
    ScopedDataFolder folder;
    const fs::path log = event_log_path();
    fs::create_directories(log.parent_path());
    if (pipe) {
      ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    } else {
      write_file(log / "inside", "x");
    }
    append_event_log("after");
    const auto kept = testing::bad_copies(log);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fs::symlink_status(kept[0]).type(),
              pipe ? fs::file_type::fifo : fs::file_type::directory);
    const std::vector<std::string> lines = lines_of(read_file(log));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" events.log could not be read; it was kept as " +
                                   base::path_to_utf8_lossy(kept[0].filename())))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" after")) << lines[1];
  }
}
#endif

#ifndef _WIN32
// A link in the log's place (another user's file, say) is never written through, also when the
// log is over its limit and would be trimmed: it is kept aside, and the log starts afresh.
TEST(EventLog, ALinkInTheLogsPlaceIsNotFollowed) {
  for (std::size_t size : {std::size_t{10}, event_log_limit_bytes + 10}) {
    ScopedDataFolder folder;
    const fs::path theirs = folder.root() / "theirs.txt";
    const std::string content(size, 'x');
    write_file(theirs, content);
    (void)::chown(theirs.c_str(), testing::other_uid, testing::other_gid);
    fs::create_directories(event_log_path().parent_path());
    fs::create_symlink(theirs, event_log_path());
    append_event_log("a line");
    EXPECT_EQ(read_file(theirs), content);
    const auto kept = testing::bad_copies(event_log_path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fs::read_symlink(kept[0]), theirs);
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(event_log_path())));
    const std::vector<std::string> lines = lines_of(read_file(event_log_path()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" events.log could not be read; it was kept as " +
                                   base::path_to_utf8_lossy(kept[0].filename())));
    EXPECT_TRUE(lines[1].ends_with(" a line"));
  }
}

// Runs `body` on a thread of its own that is refused what the file modes refuse, also when the
// test runs as root: the thread drops its overrides of the modes (capabilities belong to one
// thread on Linux).
void under_file_modes(const std::function<void()>& body) {
  std::thread t([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, caps), 0);
    caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ASSERT_EQ(::syscall(SYS_capset, &header, caps), 0);
    body();
  });
  t.join();
}

// A log the user may not write (its modes cleared) loses no event: it is kept aside as a damaged
// file is, and a new log takes the lines.
TEST(EventLog, ALogThatCannotBeOpenedIsKeptAside) {
  ScopedDataFolder folder;
  base::FakeClock clock(9'000);
  const fs::path log = event_log_path();
  write_file(log, "9.000 earlier\n");
  fs::permissions(log, fs::perms::none);
  under_file_modes([&] {
    for (int i = 0; i < 10; ++i) append_event_log(fmt::format("event {}", i), clock);
  });
  const auto kept = testing::bad_copies(log);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(fs::status(kept[0]).permissions(), fs::perms::none);
  fs::permissions(kept[0], fs::perms::owner_read);
  EXPECT_EQ(read_file(kept[0]), "9.000 earlier\n");
  std::string expected = "9.000 events.log could not be read; it was kept as " +
                         base::path_to_utf8_lossy(kept[0].filename()) + "\n";
  for (int i = 0; i < 10; ++i) expected += fmt::format("9.000 event {}\n", i);
  EXPECT_EQ(read_file(log), expected);
}

// When not even that can be done (the logs folder cannot be changed), the events are lost, and
// the diagnostic log says so once.
TEST(EventLog, ALostLogIsReportedOnceInTheDiagnosticLog) {
  ScopedDataFolder folder;
  const fs::path log = event_log_path();
  write_file(log, "earlier\n");
  fs::permissions(log, fs::perms::none);
  fs::permissions(log.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  ::testing::internal::CaptureStderr();
  under_file_modes([&] {
    for (int i = 0; i < 10; ++i) append_event_log(fmt::format("event {}", i));
  });
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  fs::permissions(log.parent_path(), fs::perms::owner_all);
  fs::permissions(log, fs::perms::owner_read);
  EXPECT_EQ(read_file(log), "earlier\n");
  EXPECT_TRUE(testing::bad_copies(log).empty());
  const std::string line =
      "the event log " + base::path_to_utf8_lossy(log) + " cannot be written, events are lost: ";
  EXPECT_THAT(diagnostics, HasSubstr(line + "Permission denied (os error 13)"));
  EXPECT_EQ(diagnostics.find(line), diagnostics.rfind(line)) << diagnostics;
}
#endif

}  // namespace
}  // namespace quorvel::studio
