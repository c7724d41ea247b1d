// The real Windows path of ASIO drivers: the registry lookup, in-process COM creation on an
// apartment-threaded thread, the probe and a running stream, against our own test driver DLL
// (tools/asio-test-driver) registered in the registry of the wine prefix. Windows build only.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <string>
#include <thread>

#include "quorvel/engine/asio.hpp"
#include "quorvel/engine/asio_driver.hpp"
#include "quorvel/engine/asio_stream.hpp"

namespace quorvel::engine {
namespace {

using namespace std::chrono_literals;

// The listing test expects the same characters in narrow form, so both places must change
// together.
constexpr const wchar_t* driver_clsid = L"{5E0B7A43-1C9D-4F26-8B3A-6D2E1F0C9A57}";
// A class id registered for nothing, for the load failure.
constexpr const wchar_t* missing_clsid = L"{5E0B7A43-1C9D-4F26-8B3A-6D2E1F0C9A58}";

// Creates the key if it is not there yet and writes one REG_SZ value. A null name sets the key's
// default value, which is how the DLL path is stored below. The key is closed whether or not the
// write succeeds.
bool set_string(HKEY root, const std::wstring& path, const wchar_t* name,
                const std::wstring& value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  // The size is in bytes and includes the terminator: "Apartment" has 9 characters, so (9 + 1) * 2
  // = 20 bytes.
  const LSTATUS rc =
      RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

// Each byte becomes one wide character with no decoding, so the text must be plain ASCII.
std::wstring widen(const char* text) {
  std::wstring out;
  for (const char* p = text; *p != 0; ++p) out.push_back(static_cast<wchar_t>(*p));
  return out;
}

// The step through void (*)() keeps compilers from warning about a cast between unlike function
// types. A missing export gives null, which the caller has to check, and Fn must match the
// signature in the DLL because nothing verifies it.
template <class Fn>
Fn export_of(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

class AsioComWine : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. Both names go under the ASIO key, but only the
  // first class gets an InprocServer32 entry, so the second is listed and yet cannot be created.
  static void SetUpTestSuite() {
    const std::wstring dll = widen(QVA_DRIVER_DLL);
    ASSERT_TRUE(
        set_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO\\Qva Test Driver", L"CLSID", driver_clsid));
    ASSERT_TRUE(set_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO\\Qva Missing Driver", L"CLSID",
                           missing_clsid));
    const std::wstring server =
        std::wstring(L"SOFTWARE\\Classes\\CLSID\\") + driver_clsid + L"\\InprocServer32";
    ASSERT_TRUE(set_string(HKEY_LOCAL_MACHINE, server, nullptr, dll));
    // With the Apartment model, COM creates the object directly on an apartment-threaded caller,
    // without a proxy in between.
    ASSERT_TRUE(set_string(HKEY_LOCAL_MACHINE, server, L"ThreadingModel", L"Apartment"));
    // The same module COM loads, for the counters the driver exports.
    module_ = LoadLibraryW(dll.c_str());
    ASSERT_NE(module_, nullptr) << "cannot load " << QVA_DRIVER_DLL;
    switches_ = export_of<std::uint64_t (*)()>(module_, "qva_switches");
    outputs_ = export_of<void (*)(std::int32_t*)>(module_, "qva_last_outputs");
    live_ = export_of<long (*)()>(module_, "qva_live");
    ASSERT_TRUE(switches_ && outputs_ && live_);
  }

  // Static because SetUpTestSuite is static and the tests share the values. The handle is kept, so
  // the DLL and its counters stay loaded after COM lets go of its own reference.
  static inline HMODULE module_ = nullptr;
  static inline std::uint64_t (*switches_)() = nullptr;
  static inline void (*outputs_)(std::int32_t*) = nullptr;
  static inline long (*live_)() = nullptr;
};

TEST_F(AsioComWine, ListsAndProbesTheRegisteredDriver) {
  const auto drivers = list_asio_drivers();
  // Searched for rather than compared as a whole list, since the missing driver is registered as
  // well and the prefix may hold others.
  EXPECT_NE(std::find(drivers.begin(), drivers.end(),
                      AsioDriverEntry{"Qva Test Driver", "{5E0B7A43-1C9D-4F26-8B3A-6D2E1F0C9A57}"}),
            drivers.end());

  auto info = probe_asio_driver("Qva Test Driver");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->name, "Qva Test Driver");
  EXPECT_EQ(info->version, 3);
  EXPECT_EQ(info->sample_rate, 48000.0);
  // Smallest, largest and preferred size, then the granularity, where -1 means powers of two.
  EXPECT_EQ(info->buffer_sizes, (AsioBufferSize{64, 1024, 128, -1}));
  EXPECT_EQ(info->input_latency, 128);
  EXPECT_EQ(info->output_latency, 160);
  ASSERT_EQ(info->channels.size(), 4u);
  // Inputs come first, and numbering restarts for the outputs: entry 2 of the list is output
  // channel 0.
  EXPECT_EQ(info->channels[1], (AsioChannelEntry{1, true, "Qva In R", 18, "Int32LSB"}));
  EXPECT_EQ(info->channels[2], (AsioChannelEntry{0, false, "Qva Out L", 18, "Int32LSB"}));
  EXPECT_EQ(live_(), 0);  // released on the probe thread

  // This name is in the registry, so the lookup succeeds and COM fails with "class not
  // registered". The next name has no entry, so it fails before COM is involved.
  EXPECT_EQ(probe_asio_driver("Qva Missing Driver").error().text(),
            "ASIO driver could not be loaded (0x80040154)");
  EXPECT_EQ(probe_asio_driver("Qva Other Driver").error().text(),
            "ASIO driver \"Qva Other Driver\" is not installed");
}

TEST_F(AsioComWine, StreamRunsOnTheDriversThread) {
  // The callbacks write these from the driver's thread while the test reads them, hence the
  // atomics. They are declared before the stream, so they outlive the lambda that refers to them.
  std::atomic<std::uint32_t> left{0}, right{0};
  std::atomic<std::uint64_t> blocks{0};
  auto streams = AsioStream::start(
      AsioRoute::make("Qva Test Driver", {"Qva In L", "Qva In R"}, {"Qva Out L", "Qva Out R"}),
      StreamCallback::capture([&](const float* s, std::size_t n, const BlockInfo&) {
        // Samples are interleaved and n counts samples, not frames, so one stereo frame needs n of
        // at least 2.
        if (n < 2) return;
        left.store(std::bit_cast<std::uint32_t>(s[0]));
        right.store(std::bit_cast<std::uint32_t>(s[1]));
        blocks.fetch_add(1);
      }),
      StreamCallback::render([](float* s, std::size_t n, const BlockInfo&) {
        for (std::size_t i = 0; i < n; i += 2) {
          s[i] = 0.5f;
          s[i + 1] = -0.25f;
        }
      }));
  ASSERT_TRUE(streams) << streams.error().text();
  EXPECT_EQ(streams->output.info().label, "asio:Qva Test Driver");
  // The stream runs at the driver's preferred size, 128, as reported by the probe.
  EXPECT_EQ(streams->output.info().period_frames, 128u);

  const std::uint64_t first = switches_();
  // Waits for 20 further buffer switches, for at most about 1000 * 10 ms = 10 s, so a stalled
  // driver fails the test instead of hanging it.
  for (int i = 0; i < 1000 && switches_() < first + 20; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(switches_(), first + 20);
  EXPECT_TRUE(streams->output.running());
  EXPECT_GE(blocks.load(), 20u);
  EXPECT_EQ(std::bit_cast<float>(left.load()), 0.25f);
  EXPECT_EQ(std::bit_cast<float>(right.load()), -0.5f);
  std::int32_t out[2];
  outputs_(out);
  // Written at full scale 2^31 - 1.
  EXPECT_NEAR(out[0], 0x40000000, 1);
  EXPECT_NEAR(out[1], -0x20000000, 1);

  { AsioStreams gone = std::move(*streams); }
  EXPECT_EQ(live_(), 0);  // stopped, disposed and released on the stream's thread
}

}  // namespace
}  // namespace quorvel::engine
#endif
