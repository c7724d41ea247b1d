#pragma once
// Test handle of the simulated registry and the simulated ASIO driver (Linux builds only).
#ifndef _WIN32
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/engine/asio_driver.hpp"
#include "quorvel/os/registry_sim.hpp"

namespace quorvel::engine::sim {

// --- registry: the simulated registry of quorvel-os, reached here as before -----------------
using os::sim::registry_clear;
using os::sim::registry_create_key;
using os::sim::registry_delete_key;
using os::sim::registry_set_string;
using os::sim::registry_set_unreadable;
using os::sim::registry_set_value;

// --- the simulated ASIO driver -----------------------------------------------------------

inline constexpr std::string_view goxlr_asio_name = goxlr_asio_driver_name;
inline constexpr std::u16string_view goxlr_asio_clsid = u"{6B5F3C1A-0D2E-4B7C-9A41-5E3D2C1B0A99}";

struct SimAsioChannel {
  std::string name;        // up to 32 bytes (32 leaves no terminator)
  std::int32_t type = 18;  // Int32LSB
};

// How the simulated driver behaves; result codes other than 0 make that call fail.
struct SimAsioConfig {
  std::vector<SimAsioChannel> inputs;
  std::vector<SimAsioChannel> outputs;
  std::string driver_name{goxlr_asio_driver_name};
  std::int32_t version = 1;
  double sample_rate = 48000.0;
  std::int32_t min_size = 32, max_size = 2048, preferred_size = 256, granularity = -1;
  std::int32_t input_latency = 288, output_latency = 320;
  // Plays the two latencies out as a real interface's converters and safety buffers do: what the
  // input signal holds at frame f reaches the input buffers at frame f + input_latency, and the
  // output written in a switch comes out `output_latency` frames after it. Off (the default),
  // one switch moves its input and its output frames at the same frame positions.
  bool play_latencies = false;
  bool init_ok = true;
  std::string error_message;  // what getErrorMessage writes when init fails (cut at 128 bytes)
  std::int32_t get_channels_rc = 0, get_buffer_size_rc = 0, get_sample_rate_rc = 0,
               get_latencies_rc = 0, create_buffers_rc = 0, start_rc = 0, output_ready_rc = 0;
  // getChannelInfo fails with `channel_info_rc` for this (is input, channel) pair.
  std::optional<std::pair<bool, std::int32_t>> channel_info_fails;
  std::int32_t channel_info_rc = -1000;
  bool crash_in_get_driver_name = false;  // the call throws: the probe thread ends abnormally
  bool hang_in_init = false;              // init blocks until release_asio_hangs()
  bool hang_in_stop = false;        // stop blocks until release_asio_hangs(), switches still run
  std::int32_t create_hresult = 0;  // a failing CoCreateInstance (e.g. 0x80040154)
};

// The console's driver: its input and output channel pairs, all Int32LSB at 48 kHz, 256 frames.
SimAsioConfig goxlr_asio_config();
// The driver's sixteen console channels, left before right: Mic, Line In, Console, System, Game,
// Chat, Music, Sample Playback (the first sixteen inputs of `goxlr_asio_config`).
std::vector<std::string> goxlr_console_channels();
// Registers the driver under "SOFTWARE\ASIO\GoXLR ASIO Driver" and in the class table, with
// `config` as its behaviour (replacing any earlier one).
void install_goxlr_asio_driver(SimAsioConfig config = goxlr_asio_config());
// Changes the behaviour of drivers created from now on (and of a running one where it can).
void set_asio_config(SimAsioConfig config);

// Buffer switches: in the real-time mode the driver thread calls them every buffer period; in the
// manual mode (the default) only `run_asio_switches` makes the driver thread call them.
void use_asio_real_time(bool real_time);
// Lets the driver thread run `count` buffer switches and waits (real time, at most `deadline`)
// until they are done. False when no driver is started or on the deadline.
bool run_asio_switches(std::uint64_t count,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(20000));
// A started driver stops calling back (the device vanished) or goes on again.
void set_asio_callbacks_stopped(bool stopped);
// The driver sends asioMessage(selector, value) from its thread; the answer, or none when no
// callbacks are registered.
std::optional<std::int32_t> send_asio_message(std::int32_t selector, std::int32_t value);
// The driver reports a new sample rate through sampleRateDidChange.
bool send_asio_rate_change(double rate);
// The signal the driver writes into its input halves before each switch: (channel, frame) ->
// sample.
void set_asio_input(std::function<float(std::int32_t, std::uint64_t)> signal);
// A driver output channel keeps at most this many of the samples written to it (30 s at 48 kHz):
// the newest ones, until they are taken.
inline constexpr std::size_t asio_output_keep = 48000u * 30u;
// Output samples written since the last take (the newest `asio_output_keep` of them), as floats,
// for a driver output channel.
std::vector<float> take_asio_output(std::int32_t channel);

// Lets every driver made before now past `hang_in_init` and `hang_in_stop`, whether it is
// blocked there already or gets there later.
void release_asio_hangs();

// A fresh registry with only the console's driver at its default behaviour, manual switches,
// callbacks running, a silent input and no output kept.
void reset_asio();

struct SimAsioCounts {
  std::uint32_t live = 0;     // driver objects not yet released
  std::uint32_t created = 0;  // driver objects ever created
  std::uint32_t started = 0;  // start() calls that succeeded
  std::uint32_t disposed = 0;
  std::uint64_t switches = 0;
  std::uint64_t output_ready = 0;
  // A buffer switch ran while the driver was stopped or its buffers disposed.
  std::uint32_t switch_after_dispose = 0;
};
SimAsioCounts asio_counts();
// Apartment joins not yet left on all threads (CoInitializeEx minus CoUninitialize).
std::int32_t asio_apartments();

}  // namespace quorvel::engine::sim
#endif
