// The program itself in scanner mode: started as "<program> rack scan-one <file>" on a plug-in
// whose path is not ASCII, it reports that file under its own path, on one line that ends in a
// line feed alone (under wine this is the Windows program and its wide command line).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/core/scoped_data_folder.hpp"
#include "fixtures/loader_log.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/rack/scan.hpp"
#include "quorvel/rack/scan_process.hpp"
#include "records_fixture.hpp"

namespace quorvel::studio {
namespace {

namespace fs = std::filesystem;

TEST(ScannerMode, TheProgramReportsAPluginWhosePathIsNotAscii) {
  testing::ScopedDataFolder folder;
  const fs::path dir = folder.root() / fs::path(u8"Плагины é");
  fs::create_directories(dir);
  fs::copy(testing::test_bundle("QvtGain"), dir / "QvtGain.vst3", fs::copy_options::recursive);
  const std::string file = base::path_to_utf8_lossy(dir / "QvtGain.vst3");

  const std::vector<std::string> args{"rack", "scan-one", file};
  auto child = rack::ChildProcess::spawn(testing::studio_executable(), args);
  ASSERT_TRUE(child) << child.error();
  rack::PipeReader out = child->take_output();
  std::string output;
  char buffer[4096];
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    auto r = out.read(buffer, std::chrono::milliseconds(200));
    if (r.what == rack::PipeReader::Read::data) output.append(buffer, r.bytes);
    if (r.what == rack::PipeReader::Read::end || r.what == rack::PipeReader::Read::error) break;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << output;
  }
  EXPECT_EQ(child->wait(), 0u);

  ASSERT_TRUE(output.starts_with("QUORVEL-SCAN-REPORT:")) << output;
  EXPECT_TRUE(output.ends_with("}\n")) << output;
  EXPECT_EQ(output.find('\r'), std::string::npos) << "no carriage return in the report line";
  auto report = rack::read_report_line(output);
  ASSERT_TRUE(report) << output;
  EXPECT_EQ(base::path_to_utf8_lossy(report->path), file);
  EXPECT_EQ(report->status, rack::ScanStatus::ok) << report->detail.value_or("");
  ASSERT_EQ(report->plugins.size(), 1u);
  EXPECT_EQ(report->plugins[0].class_info.name, "Qvt Gain");
}

#ifndef _WIN32
// The scanner child is the program without its window: it starts without the window host library
// and the toolkit and web view that library brings (once some 150 libraries, loaded before the
// child looked at its file).
TEST(ScannerMode, TheChildLoadsNoWindowLibraries) {
  testing::ScopedDataFolder folder;
  const fs::path logs = folder.root() / "loader";
  fs::create_directories(logs);
  std::string output;
  {
    testing::LoaderLog log(logs);
    const std::vector<std::string> args{"rack", "scan-one",
                                        base::path_to_utf8_lossy(folder.root() / "missing.vst3")};
    auto child = rack::ChildProcess::spawn(testing::studio_executable(), args);
    ASSERT_TRUE(child) << child.error();
    rack::PipeReader out = child->take_output();
    char buffer[4096];
    for (;;) {
      auto r = out.read(buffer, std::chrono::milliseconds(200));
      if (r.what == rack::PipeReader::Read::data) output.append(buffer, r.bytes);
      if (r.what == rack::PipeReader::Read::end || r.what == rack::PipeReader::Read::error) break;
    }
    EXPECT_EQ(child->wait(), 0u);
    ASSERT_TRUE(log.loaded("libstdc++")) << "the loader's report was not written";
    for (const char* library : {"libquorvel-gtk-host", "libgtk-3", "libwebkit2gtk",
                                "libjavascriptcoregtk", "libsoup", "libayatana-appindicator"})
      EXPECT_FALSE(log.loaded(library)) << library;
  }
  auto report = rack::read_report_line(output);
  ASSERT_TRUE(report) << output;
  EXPECT_EQ(report->status, rack::ScanStatus::load_failed);
}
#endif

}  // namespace
}  // namespace quorvel::studio
