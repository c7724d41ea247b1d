// The Windows path of the console driver: the real registry lookup, the real signature check and
// LoadLibraryExW, against our test driver library (tools/goxlr-test-driver) copied below Program
// Files in the wine prefix. Windows build only.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "quorvel/base/text.hpp"
#include "quorvel/goxlr/driver_loader.hpp"
#include "quorvel/goxlr/hw.hpp"
#include "quorvel/hal/driver_api.hpp"
#include "quorvel/os/windows_files.hpp"

namespace quorvel::goxlr {
namespace {

// The path is relative, so the same string serves under HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER;
// callers choose the root.
const std::wstring classes_key =
    L"SOFTWARE\\Classes\\CLSID\\{024D0372-641F-4B7B-8140-F4DFE458C982}\\InprocServer32";

// Writes value, given as UTF-8, to the key's unnamed default value below root and creates the key
// when it is missing. False means that either the create or the write failed.
bool set_default(HKEY root, const std::string& value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(root, classes_key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  const std::wstring wide = base::utf8_to_wide_lossy(value);
  // REG_SZ data is measured in bytes and has to include the terminating zero: a path of 10
  // characters is written as (10 + 1) * 2 = 22 bytes.
  const LSTATUS rc =
      RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                     static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

// Removes only the last key of the path, InprocServer32; its CLSID parent stays. The result is
// dropped because TearDown calls this for both roots, whether or not the test wrote there.
void remove_key(HKEY root) {
  RegDeleteKeyW(root, classes_key.c_str());
}

class DriverWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto pf = os::program_files_dir();
    ASSERT_TRUE(pf);
    folder = *pf + "\\Quorvel Test Driver";
    installed = folder + "\\goxlr_test_driver.dll";
    // The result is ignored since the folder may remain from an earlier run; if it really can't be
    // created, the copy below fails and reports it. FALSE there lets the copy replace an older
    // library.
    CreateDirectoryW(base::utf8_to_wide_lossy(folder).c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(base::utf8_to_wide_lossy(GOXLR_TEST_DRIVER_DLL).c_str(),
                          base::utf8_to_wide_lossy(installed).c_str(), FALSE));
  }
  // The registry outlives the test process, so both roots are emptied after each test. An entry
  // left behind would break the lookups that expect std::nullopt.
  void TearDown() override {
    remove_key(HKEY_LOCAL_MACHINE);
    remove_key(HKEY_CURRENT_USER);
  }
  // Filled once by SetUpTestSuite and then only read by the tests; both are UTF-8 paths.
  static inline std::string folder, installed;
};

TEST_F(DriverWine, TheMachineWideEntryLeadsToTheLibrary) {
  // An empty result first shows that the later match comes from the entry written in between.
  EXPECT_EQ(hal::locate_driver_api(), std::nullopt);
  ASSERT_TRUE(set_default(HKEY_LOCAL_MACHINE, installed));
  EXPECT_EQ(hal::locate_driver_api(), installed);
}

TEST_F(DriverWine, PerUserAndOutsideEntriesDoNotCount) {
  // The path itself is one the lookup accepts under HKEY_LOCAL_MACHINE, so the root alone must
  // cause the refusal.
  ASSERT_TRUE(set_default(HKEY_CURRENT_USER, installed));
  EXPECT_EQ(hal::locate_driver_api(), std::nullopt);
  ASSERT_TRUE(set_default(HKEY_LOCAL_MACHINE, GOXLR_TEST_DRIVER_DLL));  // exists, but not there
  // Rules out a missing file as the reason for the refusal on the next line, which leaves the
  // location.
  EXPECT_TRUE(os::is_regular_file(GOXLR_TEST_DRIVER_DLL));
  EXPECT_EQ(hal::locate_driver_api(), std::nullopt);
  EXPECT_FALSE(os::is_regular_file(folder));
}

TEST_F(DriverWine, TheRealSignatureCheckRefusesTheUnsignedLibrary) {
  // No options are passed, so the default signature check runs, unlike in ListOpenWriteReadUnplug,
  // which replaces it.
  const auto library = load_driver_library(installed);
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().text, "the library's signature is not valid");
}

TEST_F(DriverWine, ListOpenWriteReadUnplug) {
  ASSERT_TRUE(set_default(HKEY_LOCAL_MACHINE, installed));
  // Lookup, loading and clock stay real. Only the signature check is swapped for one that accepts
  // everything, because the default check refuses this library.
  BackendSeams seams{[] { return hal::locate_driver_api(); },
                     [](const std::string& path) {
                       DriverLoadOptions options;
                       options.verify_signature = [](const std::string&) { return true; };
                       return load_driver_library(path, options);
                     },
                     &base::real_clock()};
  GoXlrBackend backend(std::nullopt, seams);
  const auto ids = backend.enumerate();
  ASSERT_EQ(ids, std::vector<std::string>{"usb-1-7"});
  auto opened = backend.open(ids[0]);
  ASSERT_TRUE(opened) << opened.error().text();
  auto& device = **opened;
  EXPECT_EQ(device.info().serial, "S220202153DI7");
  EXPECT_EQ(device.info().driver, "5.20.0.1");

  // GetModuleHandleW finds a module that is already loaded and adds no reference. The handle must
  // therefore not be freed, and the function pointers below hold only while the library stays
  // loaded.
  HMODULE module = GetModuleHandleW(L"goxlr_test_driver.dll");
  ASSERT_NE(module, nullptr);
  auto frame_count = reinterpret_cast<std::uint32_t (*)(std::uint32_t)>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "QvSim_FrameCount")));
  auto frame_errors = reinterpret_cast<std::uint32_t (*)(std::uint32_t)>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "QvSim_FrameErrors")));
  auto unplug = reinterpret_cast<void (*)(std::uint32_t)>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "QvSim_Unplug")));
  ASSERT_TRUE(frame_count && frame_errors && unplug);
  EXPECT_GT(frame_count(0), 20u);

  ASSERT_TRUE(device.apply(
      hal::DeviceCommand{hal::DeviceCommand::SetVolume{hal::VolumeChannel::Game, 10}}));
  // The expected count falls from above 20 to 1, so it covers the frames since the previous read
  // and not all since opening: one SetVolume costs one frame.
  EXPECT_EQ(frame_count(0), 1u);
  ASSERT_TRUE(device.poll());
  EXPECT_EQ(device.state().mic_level, 1234);
  EXPECT_EQ(frame_errors(0), 0u);

  unplug(0);
  // The library's watcher sees the removal within a few of its 8 ms rounds.
  hal::DeviceResult<std::vector<hal::DeviceEvent>> polled;
  // Waits at most about 400 * 5 ms = 2 s. Only Disconnected ends the loop early; after success or
  // another error it polls again, and the checks below judge the last result.
  for (int i = 0; i < 400; ++i) {
    polled = device.poll();
    if (!polled && polled.error().is(hal::DeviceError::Kind::Disconnected)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error(), hal::DeviceError::disconnected());
  EXPECT_TRUE(backend.enumerate().empty());
}

}  // namespace
}  // namespace quorvel::goxlr
#endif
