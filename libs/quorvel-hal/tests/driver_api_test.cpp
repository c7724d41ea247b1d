// The driver API lookup: the candidates in order, what counts as a file, and which registry paths
// may be used.
#include <gtest/gtest.h>

#include <set>

#include "quorvel/hal/driver_api.hpp"
#ifndef _WIN32
#include "quorvel/os/registry.hpp"
#include "quorvel/os/registry_sim.hpp"
#include "quorvel/os/windows_files.hpp"
#endif

namespace quorvel::hal {
namespace {

// The narrow form of the path that the registry rows spell in UTF-16. The lookup converts between
// the two, so both spellings must stay equal.
constexpr std::string_view installed = "C:\\Program Files\\Vendor\\api.dll";

// A machine held in memory for the lookup. nullopt means that the registry value is absent, or
// that the Program Files folder is unknown.
struct Machine {
  std::optional<std::u16string> registry;
  // std::less<> lets contains() take the string_view directly, without building a string first.
  std::set<std::string, std::less<>> files;
  std::optional<std::string> program_files = "C:\\Program Files";

  // The functions capture this and read the fields when called, so the Machine must outlive the
  // returned environment.
  DriverLookupEnv env() const {
    return {[this] { return registry; }, [this](std::string_view p) { return files.contains(p); },
            [this] { return program_files; }};
  }
};

TEST(DriverApiLookup, CandidatesInOrder) {
  const std::string fallback(default_driver_api_path);
  struct Case {
    const char* what;
    std::optional<std::u16string> registry;
    std::set<std::string, std::less<>> files;
    std::optional<std::string> program_files;
    std::optional<std::string> expected;
  };
  // The registry path is tried first and the fixed default second, and either must be present in
  // files to count. Rows for forbidden paths list that very path as an existing file and leave out
  // the default, so nullopt can come only from the path rules. A path that is accepted is returned
  // in the registry's own spelling, as the c:/PROGRAM FILES row shows.
  const std::vector<Case> cases{
      {"registry file present",
       u"C:\\Program Files\\Vendor\\api.dll",
       {std::string(installed), fallback},
       "C:\\Program Files",
       std::string(installed)},
      {"registry names a missing file",
       u"C:\\Program Files\\Vendor\\gone.dll",
       {fallback},
       "C:\\Program Files",
       fallback},
      {"expandable text taken literally",
       u"%ProgramFiles%\\Vendor\\api.dll",
       {fallback},
       "C:\\Program Files",
       fallback},
      {"neither exists",
       u"C:\\Program Files\\Vendor\\api.dll",
       {},
       "C:\\Program Files",
       std::nullopt},
      {"no registry value", std::nullopt, {fallback}, "C:\\Program Files", fallback},
      {"path outside Program Files",
       u"C:\\Users\\me\\api.dll",
       {"C:\\Users\\me\\api.dll"},
       "C:\\Program Files",
       std::nullopt},
      {"network path",
       u"\\\\server\\share\\api.dll",
       {"\\\\server\\share\\api.dll"},
       "C:\\Program Files",
       std::nullopt},
      {"climbs out of Program Files",
       u"C:\\Program Files\\..\\Temp\\api.dll",
       {"C:\\Program Files\\..\\Temp\\api.dll"},
       "C:\\Program Files",
       std::nullopt},
      {"relative path", u"Vendor\\api.dll", {"Vendor\\api.dll"}, "C:\\Program Files", std::nullopt},
      {"Program Files unknown",
       u"C:\\Program Files\\Vendor\\api.dll",
       {std::string(installed)},
       std::nullopt,
       std::nullopt},
      {"case and separators of Program Files ignored",
       u"c:/PROGRAM FILES/Vendor/api.dll",
       {"c:/PROGRAM FILES/Vendor/api.dll"},
       "C:\\Program Files\\",
       std::string("c:/PROGRAM FILES/Vendor/api.dll")},
      // The fixed default is not derived from the Program Files folder.
      {"default path whatever Program Files is", std::nullopt, {fallback}, "D:\\Apps", fallback},
  };
  for (const auto& c : cases) {
    // A new machine for each row, filled in the order in which the fields are declared, so nothing
    // carries over.
    Machine m{c.registry, c.files, c.program_files};
    EXPECT_EQ(locate_driver_api(m.env()), c.expected) << c.what;
  }
}

TEST(DriverApiLookup, PathRules) {
  const std::string_view pf = "C:\\Program Files";
  EXPECT_TRUE(driver_path_allowed("C:\\Program Files\\a.dll", pf));
  // The folder itself is not a file inside it.
  EXPECT_FALSE(driver_path_allowed("C:\\Program Files", pf));
  // Begins with the same characters as the folder but is a sibling, so the match has to end at a
  // separator.
  EXPECT_FALSE(driver_path_allowed("C:\\Program Files (x86)\\a.dll", pf));
  // A second colon names a stream within a file and is refused, although the path lies inside the
  // folder.
  EXPECT_FALSE(driver_path_allowed("C:\\Program Files\\a.dll:stream", pf));
  EXPECT_FALSE(driver_path_allowed("\\\\?\\C:\\Program Files\\a.dll", pf));
  // Without a backslash after the colon, Windows resolves the path from the current directory of
  // drive C, so it does not name a fixed place.
  EXPECT_FALSE(driver_path_allowed("C:Program Files\\a.dll", pf));
}

#ifndef _WIN32
// The system lookup reads the machine-wide classes key and the simulated file system; a folder at
// the default path does not count.
TEST(DriverApiLookup, SystemLookupOnTheSimulatedMachine) {
  // The simulated registry and file system are global, so the test empties them before it starts
  // and again at the end to leave nothing for other tests.
  os::sim::registry_clear();
  os::sim::clear_entries();
  EXPECT_EQ(locate_driver_api(), std::nullopt);

  os::sim::set_entry(default_driver_api_path, os::sim::Entry::Folder);
  EXPECT_EQ(locate_driver_api(), std::nullopt);
  os::sim::set_entry(default_driver_api_path, os::sim::Entry::File);
  EXPECT_EQ(locate_driver_api(), std::string(default_driver_api_path));

  // The empty name addresses the default value of the key. The type is the expandable one, which
  // the lookup accepts as text.
  os::sim::registry_set_string(driver_api_registry_key, u"",
                               u"C:\\Program Files\\Vendor\\api.dll\0\0", os::reg_expand_sz);
  EXPECT_EQ(locate_driver_api(), std::string(default_driver_api_path));  // no such file yet
  // Both files exist from here on, so the changed answer shows that the registry path takes
  // precedence.
  os::sim::set_entry(installed, os::sim::Entry::File);
  EXPECT_EQ(locate_driver_api(), std::string(installed));

  // Replaces the text with a number. A value of the wrong type counts as absent, so the default is
  // found again although the installed file is still there.
  os::sim::registry_set_value(driver_api_registry_key, u"", os::reg_dword, {1, 0, 0, 0});
  EXPECT_EQ(locate_driver_api(), std::string(default_driver_api_path));
  os::sim::registry_clear();
  os::sim::clear_entries();
}
#endif

}  // namespace
}  // namespace quorvel::hal
