// The JSON form of a simulated device set (the file named by QUORVEL_SIM_DEVICES):
//
//   {"endpoints": [{"id": "{0.0.0.00000000}.{...}", "name": "Speakers (...)",
//                   "direction": "Render", "channels": 2, "rate": 48000, "format": "F32",
//                   "exclusive_formats": ["F32", "I16"], "signal": {"kind": "Sine"}, ...}],
//    "asio": {"inputs": [{"channel": "GoXLR-Chat L", "signal": {"kind": "File", ...}}]}}
//
// "asio" brings the console's ASIO driver with signals on the input channels it names, and may be
// left out. Every key but "id", "name", "direction" and an input's "channel" may be left out and
// takes the value of an ordinary 48 kHz stereo float endpoint (or a silent signal); unknown keys
// are refused so that a misspelt key does not pass.
#include <algorithm>
#include <array>
#include <filesystem>

#include "quorvel/base/files.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/engine/asio_sim.hpp"
#include "quorvel/engine/sim_devices.hpp"

namespace quorvel::engine {

inline constexpr std::array<std::string_view, 2> direction_names{"Render", "Capture"};
constexpr std::span<const std::string_view> json_enum_names(Direction) {
  return direction_names;
}

inline constexpr std::array<std::string_view, 5> sample_format_names{"F32", "I16", "I24", "I24In32",
                                                                     "I32"};
constexpr std::span<const std::string_view> json_enum_names(SampleFormat) {
  return sample_format_names;
}

namespace sim {

inline constexpr std::array<std::string_view, 3> signal_kind_names{"Silence", "Sine", "File"};
constexpr std::span<const std::string_view> json_enum_names(Signal::Kind) {
  return signal_kind_names;
}

namespace {

namespace json = quorvel::base::json;

// A set file is a few kilobytes; one far larger is no set file.
constexpr std::size_t max_set_file_bytes = std::size_t{16} << 20;

struct FileEngine {
  std::uint32_t default_frames = 480;
  std::uint32_t fundamental_frames = 32;
  std::uint32_t minimum_frames = 128;
  std::uint32_t maximum_frames = 480;
};

struct FileSignal {
  Signal::Kind kind = Signal::Kind::Silence;
  double frequency = 440.0;
  double amplitude = 0.5;
  std::string path;
  bool loop = true;
};

struct FileEndpoint {
  std::string id;
  std::string name;
  Direction direction = Direction::Render;
  bool active = true;
  std::uint32_t channels = 2;
  std::uint32_t rate = 48000;
  SampleFormat format = SampleFormat::F32;
  std::uint32_t channel_mask = 0;
  double default_period_ms = 10.0;
  double minimum_period_ms = 3.0;
  std::optional<FileEngine> engine = FileEngine{};
  // Absent: F32 only.
  std::optional<std::vector<SampleFormat>> exclusive_formats;
  bool exclusive_allowed = true;
  std::uint32_t exclusive_alignment = 0;
  float volume_db = 0.0f;
  bool muted = false;
  bool has_volume = true;
  FileSignal signal{};
};

struct FileAsioInput {
  std::string channel;
  FileSignal signal{};
};

struct FileAsio {
  std::vector<FileAsioInput> inputs;
};

struct FileSet {
  std::vector<FileEndpoint> endpoints;
  std::optional<FileAsio> asio;
};

const json::Record& json_record(const FileEngine*) {
  static const json::Record r = json::record<FileEngine>(
      "FileEngine",
      {json::field<&FileEngine::default_frames>("default", json::defaulted),
       json::field<&FileEngine::fundamental_frames>("fundamental", json::defaulted),
       json::field<&FileEngine::minimum_frames>("minimum", json::defaulted),
       json::field<&FileEngine::maximum_frames>("maximum", json::defaulted)},
      json::refuse_unknown);
  return r;
}

const json::Record& json_record(const FileSignal*) {
  static const json::Record r =
      json::record<FileSignal>("FileSignal",
                               {json::field<&FileSignal::kind>("kind", json::defaulted),
                                json::field<&FileSignal::frequency>("frequency", json::defaulted),
                                json::field<&FileSignal::amplitude>("amplitude", json::defaulted),
                                json::field<&FileSignal::path>("path", json::defaulted),
                                json::field<&FileSignal::loop>("loop", json::defaulted)},
                               json::refuse_unknown);
  return r;
}

const json::Record& json_record(const FileEndpoint*) {
  static const json::Record r = json::record<FileEndpoint>(
      "FileEndpoint",
      {json::field<&FileEndpoint::id>("id"), json::field<&FileEndpoint::name>("name"),
       json::field<&FileEndpoint::direction>("direction"),
       json::field<&FileEndpoint::active>("active", json::defaulted),
       json::field<&FileEndpoint::channels>("channels", json::defaulted),
       json::field<&FileEndpoint::rate>("rate", json::defaulted),
       json::field<&FileEndpoint::format>("format", json::defaulted),
       json::field<&FileEndpoint::channel_mask>("channel_mask", json::defaulted),
       json::field<&FileEndpoint::default_period_ms>("default_period_ms", json::defaulted),
       json::field<&FileEndpoint::minimum_period_ms>("minimum_period_ms", json::defaulted),
       json::field<&FileEndpoint::engine>("engine", json::defaulted),
       json::field<&FileEndpoint::exclusive_formats>("exclusive_formats", json::defaulted),
       json::field<&FileEndpoint::exclusive_allowed>("exclusive_allowed", json::defaulted),
       json::field<&FileEndpoint::exclusive_alignment>("exclusive_alignment", json::defaulted),
       json::field<&FileEndpoint::volume_db>("volume_db", json::defaulted),
       json::field<&FileEndpoint::muted>("muted", json::defaulted),
       json::field<&FileEndpoint::has_volume>("has_volume", json::defaulted),
       json::field<&FileEndpoint::signal>("signal", json::defaulted)},
      json::refuse_unknown);
  return r;
}

const json::Record& json_record(const FileAsioInput*) {
  static const json::Record r =
      json::record<FileAsioInput>("FileAsioInput",
                                  {json::field<&FileAsioInput::channel>("channel"),
                                   json::field<&FileAsioInput::signal>("signal", json::defaulted)},
                                  json::refuse_unknown);
  return r;
}

const json::Record& json_record(const FileAsio*) {
  static const json::Record r = json::record<FileAsio>(
      "FileAsio", {json::field<&FileAsio::inputs>("inputs")}, json::refuse_unknown);
  return r;
}

const json::Record& json_record(const FileSet*) {
  static const json::Record r =
      json::record<FileSet>("FileSet",
                            {json::field<&FileSet::endpoints>("endpoints"),
                             json::field<&FileSet::asio>("asio", json::defaulted)},
                            json::refuse_unknown);
  return r;
}

Signal to_signal(const FileSignal& f) {
  return Signal{f.kind, f.frequency, f.amplitude, f.path, f.loop};
}

// The ASIO inputs of the set: each names one of the console driver's input channels, once.
std::expected<std::vector<AsioInputSignal>, std::string> to_asio_inputs(const FileAsio& f) {
  const SimAsioConfig driver = goxlr_asio_config();
  std::vector<AsioInputSignal> inputs;
  for (const FileAsioInput& input : f.inputs) {
    if (std::ranges::find(driver.inputs, input.channel, &SimAsioChannel::name) ==
        driver.inputs.end())
      return std::unexpected("asio: no input channel \"" + input.channel + "\"");
    if (std::ranges::find(inputs, input.channel, &AsioInputSignal::channel) != inputs.end())
      return std::unexpected("asio: input channel \"" + input.channel + "\" given twice");
    inputs.push_back({input.channel, to_signal(input.signal)});
  }
  return inputs;
}

SimEndpoint to_spec(const FileEndpoint& f) {
  SimEndpoint e;
  e.id = f.id;
  e.name = f.name;
  e.direction = f.direction;
  e.active = f.active;
  e.mix = wave_format(f.channels, f.format, f.channel_mask);
  e.mix.samples_per_sec = f.rate;
  e.mix.avg_bytes_per_sec = static_cast<std::uint32_t>(e.mix.block_align) * f.rate;
  e.default_period = static_cast<std::int64_t>(f.default_period_ms * 10000.0 + 0.5);
  e.minimum_period = static_cast<std::int64_t>(f.minimum_period_ms * 10000.0 + 0.5);
  if (f.engine) {
    e.engine = EnginePeriods{f.engine->default_frames, f.engine->fundamental_frames,
                             f.engine->minimum_frames, f.engine->maximum_frames};
  } else {
    e.engine.reset();
  }
  e.exclusive_formats = f.exclusive_formats.value_or(std::vector<SampleFormat>{SampleFormat::F32});
  e.exclusive_allowed = f.exclusive_allowed;
  e.exclusive_alignment = f.exclusive_alignment;
  e.volume_db = f.volume_db;
  e.muted = f.muted;
  e.has_volume = f.has_volume;
  e.signal = to_signal(f.signal);
  return e;
}

// A signal file that is there but is no regular file (a pipe, a device, a folder) would hold
// the set's start until someone writes to it, or never end its reading: the set that names one is
// refused. A missing file plays silence, as before.
std::expected<void, std::string> check_signal_file(const Signal& signal) {
  if (signal.kind != Signal::Kind::File) return {};
  std::error_code ec;
  const auto status = std::filesystem::status(signal.path, ec);
  if (!std::filesystem::exists(status) || std::filesystem::is_regular_file(status)) return {};
  return std::unexpected("signal file " + signal.path + " is not a regular file");
}

std::expected<void, std::string> check_signal_files(const DeviceSet& set) {
  for (const SimEndpoint& e : set.endpoints)
    if (auto checked = check_signal_file(e.signal); !checked) return checked;
  for (const AsioInputSignal& input : set.asio_inputs.value_or(std::vector<AsioInputSignal>{}))
    if (auto checked = check_signal_file(input.signal); !checked) return checked;
  return {};
}

}  // namespace

std::expected<DeviceSet, std::string> parse_device_set(std::string_view text) {
  auto file = json::from_text<FileSet>(text);
  if (!file) return std::unexpected(file.error().text());
  DeviceSet set;
  for (const FileEndpoint& f : file->endpoints) {
    if (f.channels == 0 || f.channels > 8)
      return std::unexpected("endpoint " + f.id + ": channels must be 1 to 8");
    if (f.rate == 0) return std::unexpected("endpoint " + f.id + ": rate must not be 0");
    set.endpoints.push_back(to_spec(f));
  }
  if (file->asio) {
    auto inputs = to_asio_inputs(*file->asio);
    if (!inputs) return std::unexpected(inputs.error());
    set.asio_inputs = std::move(*inputs);
  }
  return set;
}

std::expected<DeviceSet, std::string> load_device_set(const std::string& path) {
  // Only a regular file is read, opened without waiting: a pipe or a device in its place (one
  // that never ends, as /dev/zero) is refused before anything is read.
  auto file = base::os::open_regular_file(path);
  if (!file) return std::unexpected("cannot read " + path + ": " + file.error().text());
  auto text = file->read_all(max_set_file_bytes);
  if (!text) return std::unexpected("cannot read " + path + ": " + text.error().text());
  auto set = parse_device_set(*text);
  if (!set) return std::unexpected(path + ": " + set.error());
  if (auto checked = check_signal_files(*set); !checked)
    return std::unexpected(path + ": " + checked.error());
  return set;
}

DeviceSet starting_device_set(const std::string& path) {
  if (path.empty()) return default_device_set();
  auto loaded = load_device_set(path);
  if (loaded) return std::move(*loaded);
  base::log::error("quorvel_engine::sim", "simulated devices: {}; using the built-in set",
                   loaded.error());
  return default_device_set();
}

}  // namespace sim
}  // namespace quorvel::engine
