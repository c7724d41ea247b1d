// Loading and probing the simulated console driver through the simulated registry and COM.
#ifndef _WIN32  // the simulated registry and driver exist only in the Linux build
#include <gtest/gtest.h>

#include "quorvel/engine/asio_driver.hpp"
#include "quorvel/engine/asio_sim.hpp"

namespace qe = quorvel::engine;
namespace sim = quorvel::engine::sim;

namespace {

class AsioDriverSim : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::registry_clear();
    sim::install_goxlr_asio_driver();
  }
  // Runs after every test, so the failure paths are also held to releasing the driver and leaving
  // the apartment.
  void TearDown() override {
    EXPECT_EQ(sim::asio_counts().live, 0u) << "a driver was not released";
    EXPECT_EQ(sim::asio_apartments(), 0) << "an apartment was not left";
  }
  // Each call starts from a fresh stock configuration, so changes do not add up: a case that
  // breaks getChannels has init_ok back at its stock value.
  static void configure(const std::function<void(sim::SimAsioConfig&)>& change) {
    auto c = sim::goxlr_asio_config();
    change(c);
    sim::set_asio_config(std::move(c));
  }
  // Success gives "ok", so a probe that unexpectedly works shows up as a text mismatch rather than
  // reading an absent error.
  static std::string probe_error(std::string_view name = sim::goxlr_asio_name) {
    auto r = qe::probe_asio_driver(name);
    return r ? std::string("ok") : qe::asio_error_text(r.error());
  }
};

TEST_F(AsioDriverSim, ProbeReadsTheConsoleDriver) {
  auto entries = qe::list_asio_drivers();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "GoXLR ASIO Driver");
  EXPECT_EQ(entries[0].clsid, "{6B5F3C1A-0D2E-4B7C-9A41-5E3D2C1B0A99}");

  auto info = qe::probe_asio_driver("GoXLR ASIO Driver");
  ASSERT_TRUE(info.has_value()) << qe::asio_error_text(info.error());
  EXPECT_EQ(info->name, "GoXLR ASIO Driver");
  // Smallest 32, largest 2048, preferred 256; granularity -1 means powers of two.
  EXPECT_EQ(info->buffer_sizes, (qe::AsioBufferSize{32, 2048, 256, -1}));
  EXPECT_EQ(info->input_latency, 288);
  EXPECT_EQ(info->output_latency, 320);
  EXPECT_EQ(info->sample_rate, 48000.0);
  // The 22 inputs precede the 10 outputs, so entry 22 is output channel 0.
  ASSERT_EQ(info->channels.size(), 22u + 10u);
  EXPECT_EQ(info->channels[0],
            (qe::AsioChannelEntry{0, true, "GoXLR-Mic L (processed)", 18, "Int32LSB"}));
  EXPECT_EQ(info->channels[22], (qe::AsioChannelEntry{0, false, "System L", 18, "Int32LSB"}));
  EXPECT_EQ(info->channels.back().name, "Sample Source Mix R");
}

TEST_F(AsioDriverSim, FailureTexts) {
  // The installed name differs only in case, which is enough for the lookup to miss it.
  EXPECT_EQ(probe_error("goxlr asio driver"), "ASIO driver \"goxlr asio driver\" is not installed");

  configure([](auto& c) {
    c.init_ok = false;
    c.error_message = "no GoXLR found";
  });
  EXPECT_EQ(probe_error(), "ASIO driver did not start: no GoXLR found");
  // With no message from the driver the prefix still stands, trailing space included.
  configure([](auto& c) { c.init_ok = false; });
  EXPECT_EQ(probe_error(), "ASIO driver did not start: ");
  // A message of 200 characters comes back cut to 128.
  configure([](auto& c) {
    c.init_ok = false;
    c.error_message = std::string(200, 'x');
  });
  EXPECT_EQ(probe_error(), "ASIO driver did not start: " + std::string(128, 'x'));

  // From here each case breaks one later call. The text names the call and carries its result code
  // in decimal.
  configure([](auto& c) { c.get_channels_rc = -1000; });
  EXPECT_EQ(probe_error(), "ASIO call getChannels failed (-1000)");
  configure([](auto& c) { c.get_buffer_size_rc = -997; });
  EXPECT_EQ(probe_error(), "ASIO call getBufferSize failed (-997)");
  configure([](auto& c) { c.get_sample_rate_rc = -995; });
  EXPECT_EQ(probe_error(), "ASIO call getSampleRate failed (-995)");
  // One failing channel is enough to fail the whole probe; channels are not skipped here as they
  // are in a lookup by name.
  configure([](auto& c) {
    c.channel_info_fails = std::pair{false, 2};
    c.channel_info_rc = -998;
  });
  EXPECT_EQ(probe_error(), "ASIO call getChannelInfo failed (-998)");
  configure([](auto& c) { c.create_hresult = static_cast<std::int32_t>(0x80004005u); });
  EXPECT_EQ(probe_error(), "ASIO driver could not be loaded (0x80004005)");
  // A crash on the driver thread is turned into an error for the caller, and TearDown still
  // expects no live driver or apartment afterwards.
  configure([](auto& c) { c.crash_in_get_driver_name = true; });
  EXPECT_EQ(probe_error(), "ASIO: driver thread panicked");
  sim::set_asio_config(sim::goxlr_asio_config());
}

// Latencies are the exception among the probed values: a failing call leaves both empty and the
// probe succeeds.
TEST_F(AsioDriverSim, LatenciesAbsentWhenTheCallFails) {
  configure([](auto& c) { c.get_latencies_rc = -1000; });
  auto info = qe::probe_asio_driver(sim::goxlr_asio_name);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->input_latency.has_value());
  EXPECT_FALSE(info->output_latency.has_value());
}

TEST_F(AsioDriverSim, BadClsidAndMissingKey) {
  // Overwrites the CLSID of the installed driver. The name is still found, so the error is about
  // the class id and quotes it.
  sim::registry_set_string(u"SOFTWARE\\ASIO\\GoXLR ASIO Driver", u"CLSID", u"not-a-guid");
  EXPECT_EQ(probe_error(), "ASIO: bad CLSID not-a-guid");
  // Removing the parent key takes the driver entry with it, so the error changes from a bad id to
  // a driver that is not installed.
  sim::registry_delete_key(u"SOFTWARE\\ASIO");
  EXPECT_TRUE(qe::list_asio_drivers().empty());
  EXPECT_EQ(probe_error(), "ASIO driver \"GoXLR ASIO Driver\" is not installed");
}

}  // namespace
#endif
