// The probe a scanner child runs, here in the test process on our well-behaved test plug-ins:
// the classes it tests, their names and outcomes, and the report of a module without classes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/path_text.hpp"
#include "quorvel/rack/scan.hpp"
#include "rack_test_support.hpp"

using namespace quorvel::rack;

TEST(ProbeModule, ClassesOfEachFactoryKind) {
  struct Row {
    const char* bundle;
    std::optional<std::string> detail;
    std::string vendor;
    std::vector<std::pair<std::string, bool>> plugins;  // name, usable
  };
  const Row rows[] = {
      {"QvtGain", std::nullopt, "Quorvel Tests", {{"Qvt Gain", true}}},
      // Its controller class is no effect and is left out.
      {"QvtSplit", std::nullopt, "Quorvel Tests", {{"Qvt Split", true}}},
      // Described only through the unicode call: found, named, created and tested.
      {"QvtUnicode",
       std::nullopt,
       "Quorvel Tests",
       {{"Qvt \u00DCnicode \u2013 \U0001D11E Gain", true}}},
      // A factory that describes no class says so.
      {"QvtEmpty", std::string(no_class_detail), "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bundle);
    const std::string path = quorvel::base::path_to_utf8_lossy(rack_test::bundle(row.bundle));
    ScanReport r = probe_module(path, rack_test::host_name);
    EXPECT_EQ(r.status, ScanStatus::ok);
    EXPECT_EQ(r.detail, row.detail);
    EXPECT_EQ(r.vendor, row.vendor);
    std::vector<std::pair<std::string, bool>> seen;
    for (const PluginDesc& d : r.plugins) {
      seen.emplace_back(d.class_info.name, d.usable);
      EXPECT_FALSE(d.usable && d.error) << *d.error;
    }
    EXPECT_EQ(seen, row.plugins);
  }
}
