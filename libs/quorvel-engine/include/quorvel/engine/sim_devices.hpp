#pragma once
// The simulated audio device set that stands in for Windows Core Audio on Linux, and the handle
// through which tests (and the Linux build of the program) shape it: endpoints with Windows-style
// names and ids, their mix formats, periods and exclusive formats, a device clock that runs in
// real time or is stepped by hand, capture signals (generated or read from a sound file), render
// sinks that can be read back, and injected faults.
//
// The engine reaches the set only through its device seam, the same calls it makes on Windows;
// the simulation answers them the way the system does (HRESULTs, buffer rules, events).
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/engine/error.hpp"
#include "quorvel/engine/formats.hpp"

namespace quorvel::engine::sim {

// The device calls a fault can be attached to.
enum class SimCall : std::uint8_t {
  CoInitialize,
  CreateEnumerator,
  EnumEndpoints,
  GetCount,
  Item,
  GetId,
  GetDevice,
  ReadFriendlyName,
  ActivateAudioClient,
  ActivateAudioClient3,
  ActivateEndpointVolume,
  GetMixFormat,
  Initialize,
  IsFormatSupported,
  GetDevicePeriod,
  GetSharedModeEnginePeriod,
  InitializeSharedAudioStream,
  QueryAudioClient,
  SetEventHandle,
  GetBufferSize,
  GetStreamLatency,
  GetCurrentPadding,
  GetCaptureService,
  GetRenderService,
  Start,
  Stop,
  GetNextPacketSize,
  CaptureGetBuffer,
  CaptureReleaseBuffer,
  RenderGetBuffer,
  RenderReleaseBuffer,
  GetMute,
  GetMasterVolumeLevel,
  CreateEvent,
  Mmcss,
};

// One injected fault. A matching call (same kind; same endpoint unless `endpoint_id` is empty)
// first lets `skip` calls pass, then fails `times` calls.
struct Fault {
  SimCall call = SimCall::Initialize;
  std::string endpoint_id;  // empty: every endpoint (and calls without one)
  std::int32_t hresult = static_cast<std::int32_t>(0x80004005);  // E_FAIL
  bool null_object = false;  // succeed (S_OK) but hand back no object
  bool hang = false;         // block the call until release_hangs(), then act as above
  std::uint32_t skip = 0;
  std::uint32_t times = 0xFFFFFFFFu;
  std::string error_description;    // left on the thread as the error-information text
  std::uint32_t packet_frames = 0;  // CaptureGetBuffer: succeed with a packet of this many frames
};

// What a capture endpoint records.
struct Signal {
  enum class Kind : std::uint8_t { Silence, Sine, File };
  Kind kind = Kind::Silence;
  double frequency = 440.0;  // Sine
  double amplitude = 0.5;    // Sine; File: gain
  std::string path;          // File: any format libsndfile reads
  bool loop = true;          // File: start again at the end (else silence)
  bool operator==(const Signal&) const = default;
};

// Shared-mode engine periods (IAudioClient3), in frames.
struct EnginePeriods {
  std::uint32_t default_frames = 480;
  std::uint32_t fundamental_frames = 32;
  std::uint32_t minimum_frames = 128;
  std::uint32_t maximum_frames = 480;
  bool operator==(const EnginePeriods&) const = default;
};

struct SimEndpoint {
  std::string id;
  std::string name;
  Direction direction = Direction::Render;
  bool active = true;  // false: disabled (not listed as active, still opens by id)
  WaveFormat mix = wave_format(2, SampleFormat::F32, 0);
  std::int64_t default_period = 100000;  // 100-ns units
  std::int64_t minimum_period = 30000;
  std::optional<EnginePeriods> engine = EnginePeriods{};           // nullopt: no IAudioClient3
  std::vector<SampleFormat> exclusive_formats{SampleFormat::F32};  // at 48,000 Hz, mix channels
  bool exclusive_allowed = true;
  std::uint32_t exclusive_alignment = 0;  // frames; 0: any exclusive buffer size is aligned
  float volume_db = 0.0f;
  bool muted = false;
  bool has_volume = true;  // false: no IAudioEndpointVolume
  Signal signal{};
  bool operator==(const SimEndpoint&) const = default;
};

// What one input channel of the console's simulated ASIO driver plays.
struct AsioInputSignal {
  std::string channel;  // the driver's input channel name, e.g. "GoXLR-Chat L"
  Signal signal{};      // a File signal plays the file's channel (channel number mod its count)
  bool operator==(const AsioInputSignal&) const = default;
};

struct DeviceSet {
  std::vector<SimEndpoint> endpoints;
  // Present: the set comes with the console's ASIO driver, installed with its buffer switches in
  // real time (as the device clock runs by default), these input channels playing their signals
  // and the others silent. Absent: the driver is left as it is.
  std::optional<std::vector<AsioInputSignal>> asio_inputs;
  bool operator==(const DeviceSet&) const = default;
};

// The built-in set: "Speakers" and "Microphone" of an ordinary audio device and the console's
// endpoints (render System, Game, Chat, Music, Sample; capture Chat Mic, Sample, Stream Mix 1,
// each named "<name> (TC-HELICON GoXLR)").
DeviceSet default_device_set();

// How a client of the set was opened (for tests that check what the engine asked for).
struct ClientRecord {
  std::string endpoint_id;
  bool exclusive = false;
  bool low_latency = false;  // initialised through IAudioClient3
  std::uint32_t flags = 0;
  WaveFormat format{};
  std::uint32_t buffer_frames = 0;
  std::uint32_t period_frames = 0;
  bool started = false;
  bool released = false;
};

// --- the handle -------------------------------------------------------------------------------

// Replaces the whole set; open clients of removed endpoints stop working (device invalidated).
// Also clears faults, call counts, sinks and records; the clock mode is kept. A set with ASIO
// inputs installs the driver as described there; a file of theirs that cannot be read is logged
// and that channel stays silent.
void reset(DeviceSet set = default_device_set());
// Sets the device set up now rather than at its first use, so that the ASIO driver its file
// brings is installed before anything looks for installed drivers.
void open_device_set();

void add_endpoint(SimEndpoint endpoint);
// Unplugs an endpoint: it disappears from every list and its open clients fail with
// AUDCLNT_E_DEVICE_INVALIDATED.
void remove_endpoint(std::string_view id);
// Sets a capture endpoint's signal; a File signal is read at once.
std::expected<void, std::string> set_signal(std::string_view id, Signal signal);
void set_volume(std::string_view id, float volume_db, bool muted);

void inject(Fault fault);
void clear_faults();
// Lets every call blocked by a hanging fault go on.
void release_hangs();
// Calls made so far of one kind (on one endpoint, or on all when `endpoint_id` is empty).
std::uint64_t call_count(SimCall call, std::string_view endpoint_id = {});

// Device clock. The real-time clock follows the steady clock (times `speed`); the manual clock
// moves only through `advance` and `run_for`.
void use_real_time_clock(double speed = 1.0);
void use_manual_clock();
std::chrono::nanoseconds now();
// How often the real-time clock's thread ("quorvel-sim-clock") has woken so far. It sleeps until
// the next period of a started client is due, so with nothing started it does not wake at all.
std::uint64_t clock_wakeups();
// Moves the manual clock forward, firing every device period that falls into the interval. Of
// periods on the same instant the capture ones fire first, and a render period waits (at most a
// few seconds) until the capture threads have taken their packets, so a capture-to-render lag is
// the same on every run whichever stream thread the system wakes first.
void advance(std::chrono::nanoseconds step);
// Waits (real time, at most `deadline`) until every started client has serviced its events and
// its thread waits on its event again. False when the deadline passed first.
bool wait_idle(std::chrono::milliseconds deadline = std::chrono::milliseconds(20000));
// advance(step) + wait_idle() until `duration` of device time has passed; false on a time-out.
bool run_for(std::chrono::nanoseconds duration,
             std::chrono::nanoseconds step = std::chrono::milliseconds(1));

// Interleaved float samples that reached a render endpoint since the last take (all its clients
// mixed, positioned by device time), and their channel count.
struct Rendered {
  std::uint32_t channels = 0;
  std::vector<float> samples;
};
Rendered take_rendered(std::string_view id);

std::vector<ClientRecord> clients(std::string_view endpoint_id = {});

// --- the device set file ---------------------------------------------------------------------

// Environment variable naming a JSON device set file read when the set is first used; without
// it (or when it cannot be read, which is logged) the built-in set is used.
inline constexpr const char* device_set_variable = "QUORVEL_SIM_DEVICES";

// Reads a device set from JSON text: {"endpoints": [{"id", "name", "direction", ...}],
// "asio": {"inputs": [{"channel", "signal"}]}} ("asio" may be left out).
std::expected<DeviceSet, std::string> parse_device_set(std::string_view json);
// Reads the set file at `path`. Only a regular file is read, and it is opened without waiting: a
// pipe, a device or a folder in its place is refused, and so is a set whose File signals name
// one (a missing signal file plays silence).
std::expected<DeviceSet, std::string> load_device_set(const std::string& path);
// The set the simulation starts with: the file at `path` (empty: none), or, when it cannot be
// used, the built-in set with one error line that says why.
DeviceSet starting_device_set(const std::string& path);

}  // namespace quorvel::engine::sim
