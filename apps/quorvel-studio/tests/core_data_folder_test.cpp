#include <gtest/gtest.h>

#include <filesystem>

#include "quorvel/studio/core/data_folder.hpp"
#include "tests/fixtures/core/scoped_data_folder.hpp"

namespace quorvel::studio {
namespace {

namespace fs = std::filesystem;
using testing::ScopedDataFolder;
using testing::ScopedEnv;
using testing::write_file;

brand::Product product(std::string short_name, std::string data_dir) {
  brand::Product p;
  p.name = "Acme Studio";
  p.short_name = std::move(short_name);
  p.company = "Acme";
  p.app_id = "com.acme.studio";
  p.data_dir = std::move(data_dir);
  return p;
}

// The system's temporary folder as the standard library sees it, compared without a trailing
// separator.
fs::path temp_base() {
  return (fs::temp_directory_path() / "x").parent_path();
}

TEST(DataFolder, LocalAppDataJoinedWithTheBrandFolder) {
  ScopedDataFolder folder;
  EXPECT_EQ(app_data_dir(), folder.root() / "QUORVEL");
  EXPECT_EQ(settings_json_path(), folder.root() / "QUORVEL" / "studio" / "settings.json");
  EXPECT_EQ(rack_json_path(), folder.root() / "QUORVEL" / "studio" / "rack.json");
  EXPECT_EQ(scan_cache_path(), folder.root() / "QUORVEL" / "studio" / "scan-cache.json");
  // Nothing is created.
  EXPECT_FALSE(fs::exists(folder.root() / "QUORVEL"));
#ifdef _WIN32
  EXPECT_NE(settings_json_path().native().find(L"\\QUORVEL\\studio\\settings.json"),
            std::wstring::npos);
#endif
}

TEST(DataFolder, ChangeOfLocalAppDataShowsAtTheNextCall) {
  ScopedDataFolder a;
  EXPECT_EQ(app_data_dir(), a.root() / "QUORVEL");
  {
    ScopedDataFolder b;
    EXPECT_EQ(app_data_dir(), b.root() / "QUORVEL");
  }
  EXPECT_EQ(app_data_dir(), a.root() / "QUORVEL");
}

TEST(DataFolder, UnsetEmptyOrRelativeLocalAppDataFallsBackToTheTemporaryFolder) {
  ScopedEnv env("LOCALAPPDATA");
  for (const char* value :
       {static_cast<const char*>(nullptr), "", "relative\\dir", "relative/dir"}) {
    if (value == nullptr) {
      env.unset();
    } else {
      env.set(value);
    }
    const fs::path dir = app_data_dir();
    EXPECT_EQ(dir.filename(), "QUORVEL") << (value ? value : "(unset)");
    EXPECT_EQ(dir.parent_path().lexically_normal(), temp_base().lexically_normal())
        << (value ? value : "(unset)");
    EXPECT_TRUE(dir.is_absolute());
  }
}

TEST(DataFolder, BlankDataDirUsesTheShortName) {
  ScopedDataFolder folder;
  struct Case {
    const char* data_dir;
    const char* folder;
  } cases[] = {
      {"Acme Data", "Acme Data"},
      {"", "Acme"},
      {"   ", "Acme"},
      {"\t\u3000", "Acme"},
      // Not blank: used as written, spaces included.
      {" Acme Data ", " Acme Data "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_data_dir(product("Acme", c.data_dir)), folder.root() / path_from_utf8(c.folder))
        << "data_dir \"" << c.data_dir << "\"";
  }
}

TEST(DataFolder, NonAsciiFolderNameIsKeptAsUnicode) {
  ScopedDataFolder folder;
  const fs::path dir = app_data_dir(product("Acme", "Ääkkönen \u6570\u636e"));
  const std::u8string name = dir.filename().u8string();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data()), name.size()),
            "Ääkkönen \u6570\u636e");
}

TEST(DataFolder, DefaultPluginFoldersLieBesideTheExecutable) {
  ScopedDataFolder folder;
  const fs::path vst3 = default_plugin_folder(false);
  const fs::path vst2 = default_plugin_folder(true);
  EXPECT_EQ(vst3.filename(), "VST3");
  EXPECT_EQ(vst2.filename(), "VST2");
  EXPECT_EQ(vst3.parent_path(), vst2.parent_path());
  // The folder holds this test program.
  bool holds_program = false;
  for (const auto& entry : fs::directory_iterator(vst3.parent_path())) {
    const auto name = entry.path().filename().string();
    if (name.find("tests") != std::string::npos && entry.is_regular_file()) holds_program = true;
  }
  EXPECT_TRUE(holds_program) << vst3.parent_path();
}

TEST(DataFolder, PluginFoldersComeFromTheSettings) {
  ScopedDataFolder folder;
  const fs::path settings = folder.data() / "studio" / "settings.json";
  struct Case {
    const char* file;  // nullptr: no file
    fs::path filters;
    fs::path vst2;
  } cases[] = {
      {nullptr, default_plugin_folder(false), default_plugin_folder(true)},
      {R"({"filters_dir": "D:\\Plugins\\Mine", "vst2_dir": null})", "D:\\Plugins\\Mine",
       default_plugin_folder(true)},
      // Returned exactly as stored, whether or not it exists.
      {R"({"filters_dir": "no/such/folder ", "vst2_dir": "C:\\VST2"})", "no/such/folder ",
       "C:\\VST2"},
      // An empty text would name the working directory: it counts as unset.
      {R"({"filters_dir": "", "vst2_dir": ""})", default_plugin_folder(false),
       default_plugin_folder(true)},
      // Unreadable file: the defaults.
      {R"({"filters_dir": "D:\\x", "lights_off": null})", default_plugin_folder(false),
       default_plugin_folder(true)},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove(settings, ec);
    if (c.file) write_file(settings, c.file);
    EXPECT_EQ(filters_folder(), c.filters) << (c.file ? c.file : "(no file)");
    EXPECT_EQ(vst2_folder(), c.vst2) << (c.file ? c.file : "(no file)");
  }
}

}  // namespace
}  // namespace quorvel::studio
