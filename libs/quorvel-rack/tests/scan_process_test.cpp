// The scanner child process: spawning with a pipe, argument round trips, exit codes, ending the
// whole process tree, and how the scan turns each child's behaviour into a report.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quorvel/rack/scan.hpp"
#include "quorvel/rack/scan_process.hpp"

namespace {

using namespace quorvel::rack;
using namespace std::chrono_literals;

const std::filesystem::path child_program = QVS_SCAN_CHILD;

std::string read_all(PipeReader& pipe) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto r = pipe.read(buffer, 100ms);
    if (r.what == PipeReader::Read::idle) continue;
    if (r.what != PipeReader::Read::data) break;
    out.append(buffer, r.bytes);
  }
  return out;
}

std::uint32_t wait_for_exit(ChildProcess& c) {
  for (;;) {
    auto p = c.poll();
    if (p.state == ChildProcess::State::exited) return p.exit_code;
    EXPECT_EQ(p.state, ChildProcess::State::running);
    if (p.state != ChildProcess::State::running) return ~0u;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(ScanProcess, CommandLineQuotesWhatWindowsParsingSplits) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"rack", "scan-one"}, R"("C:\P\q.exe" rack scan-one)"},
      {{"C:\\Program Files\\A.vst3"}, R"("C:\P\q.exe" "C:\Program Files\A.vst3")"},
      {{"tab\there"}, "\"C:\\P\\q.exe\" \"tab\there\""},
      {{""}, R"("C:\P\q.exe" "")"},
      {{R"(say "hi")"}, R"("C:\P\q.exe" "say \"hi\"")"},
      {{R"(dir with\ )"}, R"("C:\P\q.exe" "dir with\ ")"},
      {{R"(endslash\)"}, R"("C:\P\q.exe" endslash\)"},
      {{R"(a b\\)"}, R"("C:\P\q.exe" "a b\\\\")"},
      {{R"(x\"y)"}, R"("C:\P\q.exe" "x\\\"y")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windows_command_line(R"(C:\P\q.exe)", c.args), c.line) << c.line;
  }
}

TEST(ScanProcess, ArgumentsArriveUnchanged) {
  std::vector<std::string> args{"args",           "plain",       "with space",
                                "tab\there",      R"(say "hi")", R"(C:\Program Files\A B\)",
                                R"(back\\slash)", "ünïcødé"};
  auto child = ChildProcess::spawn(child_program, args);
  ASSERT_TRUE(child.has_value()) << child.error();
  PipeReader pipe = child->take_output();
  std::string out = read_all(pipe);
  EXPECT_EQ(wait_for_exit(*child), 0u);
  EXPECT_EQ(child->wait(), 0u);
  std::string want;
  for (std::size_t i = 1; i < args.size(); ++i) want += args[i] + "\n";
#ifdef _WIN32
  // The C runtime of the child writes "\r\n".
  std::erase(out, '\r');
#endif
  EXPECT_EQ(out, want);
}

TEST(ScanProcess, ExitCodesAreReported) {
  for (std::uint32_t code : {0u, 3u, 77u}) {
    std::vector<std::string> args{"exit", std::to_string(code)};
    auto child = ChildProcess::spawn(child_program, args);
    ASSERT_TRUE(child.has_value()) << child.error();
    EXPECT_EQ(wait_for_exit(*child), code);
    EXPECT_EQ(child->wait(), code);
  }
}

TEST(ScanProcess, TerminateEndsARunningChild) {
  std::vector<std::string> args{"sleep"};
  auto child = ChildProcess::spawn(child_program, args);
  ASSERT_TRUE(child.has_value()) << child.error();
  PipeReader pipe = child->take_output();
  EXPECT_EQ(child->poll().state, ChildProcess::State::running);
  child->terminate_tree();
  EXPECT_TRUE(child->wait().has_value());
  EXPECT_EQ(child->poll().state, ChildProcess::State::exited);
  // The child's end closes the pipe.
  EXPECT_EQ(read_all(pipe), "");
}

TEST(ScanProcess, MissingProgramFailsWithTheSystemText) {
  std::vector<std::string> args{"x"};
  auto child = ChildProcess::spawn("/no/such/program-qvs", args);
  ASSERT_FALSE(child.has_value());
  EXPECT_NE(child.error().find("(os error "), std::string::npos) << child.error();

  ScannerCommand command{"/no/such/program-qvs", {"rack", "scan-one"}};
  ScanReport r = scan_one_in_child(command, "/no/such/plugin.vst3", 5s);
  EXPECT_EQ(r.status, ScanStatus::load_failed);
  ASSERT_TRUE(r.detail);
  EXPECT_TRUE(r.detail->starts_with("cannot start scanner: ")) << *r.detail;
  EXPECT_TRUE(r.plugins.empty());
}

TEST(ScanProcess, OutcomesOfMisbehavingChildren) {
  struct Case {
    std::vector<std::string> args;
    ScanStatus status;
    std::string detail;
    std::chrono::seconds limit = 60s;  // generous: only the hanging child reaches it
  };
  const Case cases[] = {
      // Prints no report line and ends with 0.
      {{"exit", "0"}, ScanStatus::crashed, "scanner process died (exit 0x00000000)"},
      {{"exit", "5"}, ScanStatus::crashed, "scanner process died (exit 0x00000005)"},
      // Never ends: ended at the limit.
      {{"sleep"}, ScanStatus::timed_out, "no answer within 1 s (hung or waiting on a dialog)", 1s},
      // Ends at once but leaves a process holding the pipe: must not hang the scan.
      {{"grandchild"}, ScanStatus::crashed, "scanner process died (exit 0x00000000)"},
      // Much output before the report: read while the child runs, the report still found.
      {{"spam", "200000"}, ScanStatus::ok, ""},
      // Output beyond the kept limit: the report line after it is dropped.
      {{"spam", "3000000"}, ScanStatus::crashed, "scanner process died (exit 0x00000000)"},
  };
  const std::filesystem::path plugin = "/fixture/Some.vst3";
  for (const Case& c : cases) {
    ScannerCommand command{child_program, c.args};
    ScanReport r = scan_one_in_child(command, plugin, c.limit);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.detail.value_or(""), c.detail);
    // The child's own path ("spam") is never taken.
    EXPECT_EQ(r.path, plugin);
    EXPECT_EQ(r.stamp, 0u);
  }
}

}  // namespace
