/*
 * Lists the active audio endpoints, picks one by name or id, and reads its format and engine
 * periods. A lookup runs in three steps: list both directions without details, match the text
 * against that list, then reopen the chosen device by its id to fill in the format fields. The
 * public functions that reach the device system each open a COM apartment first and hold it until
 * their device objects are gone. Failures to enumerate or open become errors, while a missing name
 * or format only leaves its field unfilled.
 */
#include "quorvel/engine/endpoints.hpp"

#include <fmt/format.h>

#include "native/device_seam.hpp"
#include "native/endpoint_ops.hpp"
#include "native/seam_util.hpp"
#include "quorvel/base/text.hpp"

namespace quorvel::engine {

using namespace native;

namespace native {

// Any failure to get the device is reported as not found, with the id as the payload. A failure to
// create the enumerator keeps its Windows error instead.
std::expected<std::unique_ptr<Device>, EngineError> open_device(DeviceSystem& system,
                                                                std::string_view id) {
  std::u16string wide = base::utf8_to_utf16_lossy(id);
  std::unique_ptr<DeviceEnumerator> enumerator;
  HResult hr = system.create_enumerator(enumerator);
  // A call may report success and still hand back no object; that case is an error too, with code
  // 0 because hr holds no failure.
  if (failed(hr) || !enumerator)
    return std::unexpected(os_engine_error(system, failed(hr) ? hr : 0));
  std::unique_ptr<Device> device;
  hr = enumerator->get_device(wide, device);
  if (failed(hr) || !device) {
    (void)system.take_error_description();  // the Windows error is dropped
    return std::unexpected(EngineError::not_found(std::string(id)));
  }
  return device;
}

// An unreadable or unconvertible name yields an empty string, so one bad property does not end a
// listing.
std::string endpoint_name(Device& device) {
  std::u16string name;
  if (failed(device.read_friendly_name(name))) return {};
  return base::utf16_to_utf8(name).value_or(std::string());
}

// A successful call without a format is turned into e_pointer, so callers have a single failure
// path to check.
std::expected<MixFormat, HResult> mix_format(AudioClient& client) {
  std::optional<WaveFormat> format;
  HResult hr = client.get_mix_format(format);
  if (failed(hr)) return std::unexpected(hr);
  if (!format) return std::unexpected(e_pointer);
  return classify_mix_format(*format);
}

// Best effort: each group of fields is written only when its own query succeeds, and otherwise
// keeps what the caller had in it. The two halves are independent, so an endpoint without
// AudioClient3 still gets its mix format and minimum period.
void endpoint_format_info(Device& device, EndpointInfo& info) {
  std::unique_ptr<AudioClient> client;
  if (succeeded(device.activate_audio_client(client)) && client) {
    if (auto mix = mix_format(*client)) {
      info.channels = mix->channels;
      info.rate = mix->rate;
      info.format = mix->format;
    }
    std::int64_t default_period = 0;
    std::int64_t minimum_period = 0;
    // Device periods come in units of 100 ns, 10000 to the millisecond: 30000 becomes 3.0 ms.
    if (succeeded(client->get_device_period(default_period, minimum_period)))
      info.min_period_ms = static_cast<double>(minimum_period) / 10000.0;
    // Releases the first client before the second is activated, so this function never holds both
    // on one device.
    client.reset();
  }
  std::unique_ptr<AudioClient3> client3;
  if (succeeded(device.activate_audio_client3(client3)) && client3) {
    std::optional<WaveFormat> format;
    if (succeeded(client3->get_mix_format(format)) && format) {
      std::uint32_t def = 0, fundamental = 0, minimum = 0, maximum = 0;
      // The query takes the engine's own mix format and returns periods in frames, not in time
      // units. The call fills all four values, but only the default and the minimum are kept.
      if (succeeded(client3->get_shared_mode_engine_period(*format, def, fundamental, minimum,
                                                           maximum))) {
        info.engine_default_frames = def;
        info.engine_min_frames = minimum;
      }
    }
  }
}

}  // namespace native

namespace {

// What list_flow does with an endpoint whose id cannot be read: give up the whole listing, or
// leave that endpoint out and go on.
enum class IdFailure { fails_list, drops_endpoint };

// Appends to `out`, so one vector can collect both directions. On an error the entries added so
// far remain in it; the callers here return the error and discard the vector.
std::expected<void, EngineError> list_flow(DeviceSystem& system, DeviceEnumerator& enumerator,
                                           Direction direction, bool details,
                                           std::vector<EndpointInfo>& out,
                                           IdFailure id_failure = IdFailure::fails_list) {
  DataFlow flow = direction == Direction::Render ? DataFlow::Render : DataFlow::Capture;
  std::unique_ptr<DeviceCollection> devices;
  HResult hr = enumerator.enum_audio_endpoints(flow, device_state_active, devices);
  if (failed(hr) || !devices) return std::unexpected(os_engine_error(system, failed(hr) ? hr : 0));
  std::uint32_t count = 0;
  hr = devices->get_count(count);
  if (failed(hr)) return std::unexpected(os_engine_error(system, hr));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::unique_ptr<Device> device;
    hr = devices->item(i, device);
    // IdFailure does not cover this step: a device that cannot be fetched ends the listing in
    // either mode.
    if (failed(hr) || !device) return std::unexpected(os_engine_error(system, failed(hr) ? hr : 0));
    std::u16string id;
    hr = device->get_id(id);
    if (failed(hr) && id_failure == IdFailure::drops_endpoint) continue;
    if (failed(hr)) return std::unexpected(os_engine_error(system, hr));
    EndpointInfo info;
    info.id = base::utf16_to_utf8(id).value_or(std::string());
    info.name = endpoint_name(*device);
    info.direction = direction;
    if (details) endpoint_format_info(*device, info);
    out.push_back(std::move(info));
  }
  return {};
}

std::expected<std::unique_ptr<DeviceEnumerator>, EngineError> make_enumerator(
    DeviceSystem& system) {
  std::unique_ptr<DeviceEnumerator> enumerator;
  HResult hr = system.create_enumerator(enumerator);
  if (failed(hr) || !enumerator)
    return std::unexpected(os_engine_error(system, failed(hr) ? hr : 0));
  return enumerator;
}

}  // namespace

std::expected<std::vector<EndpointInfo>, EngineError> list_endpoints(bool details) {
  DeviceSystem& system = device_system();
  // Declared before the enumerator, so destruction in reverse order releases the enumerator while
  // the apartment still exists. Keep this order when adding COM objects.
  ComApartment apartment(system);
  auto enumerator = make_enumerator(system);
  if (!enumerator) return std::unexpected(enumerator.error());
  std::vector<EndpointInfo> out;
  // Render endpoints come first in the result, then capture endpoints.
  for (Direction d : {Direction::Render, Direction::Capture}) {
    if (auto r = list_flow(system, **enumerator, d, details, out); !r)
      return std::unexpected(r.error());
  }
  return out;
}

// Reads ids and names only and activates no audio client, so the format fields keep their initial
// values.
std::expected<std::vector<EndpointInfo>, EngineError> list_render_endpoints() {
  DeviceSystem& system = device_system();
  ComApartment apartment(system);
  auto enumerator = make_enumerator(system);
  if (!enumerator) return std::unexpected(enumerator.error());
  std::vector<EndpointInfo> out;
  if (auto r =
          list_flow(system, **enumerator, Direction::Render, false, out, IdFailure::drops_endpoint);
      !r)
    return std::unexpected(r.error());
  return out;
}

// Returns an index into `endpoints`. An exact, case-sensitive name or id wins at once, and the
// first one is taken if several are equal. Otherwise the text must occur, ignoring case, in
// exactly one name of that direction. With "Mic" and "Mic 2" listed, "Mic" picks the first by the
// exact pass, while "mic" is found in both and gives an ambiguous error with the payload "Mic |
// Mic 2".
std::expected<std::size_t, EngineError> match_endpoint(std::span<const EndpointInfo> endpoints,
                                                       Direction direction, std::string_view text) {
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const EndpointInfo& e = endpoints[i];
    if (e.direction == direction && (e.name == text || e.id == text)) return i;
  }
  const std::string needle = base::to_lowercase(text);
  std::vector<std::size_t> hits;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const EndpointInfo& e = endpoints[i];
    if (e.direction == direction && base::to_lowercase(e.name).find(needle) != std::string::npos)
      hits.push_back(i);
  }
  if (hits.size() == 1) return hits.front();
  if (hits.empty())
    return std::unexpected(
        EngineError::not_found(fmt::format("{} \"{}\"", direction_name(direction), text)));
  std::string names;
  for (std::size_t i : hits) {
    if (!names.empty()) names += " | ";
    names += endpoints[i].name;
  }
  return std::unexpected(EngineError::ambiguous(std::move(names)));
}

// Works on a copy, so the caller's entry stays unchanged. The only error is a device that cannot
// be opened; failed format queries leave the copied values.
std::expected<EndpointInfo, EngineError> describe_endpoint(const EndpointInfo& endpoint) {
  DeviceSystem& system = device_system();
  ComApartment apartment(system);
  auto device = open_device(system, endpoint.id);
  if (!device) return std::unexpected(device.error());
  EndpointInfo out = endpoint;
  endpoint_format_info(**device, out);
  return out;
}

std::expected<EndpointInfo, EngineError> find_endpoint(Direction direction, std::string_view text) {
  // Listing without details avoids activating audio clients on every endpoint when just the
  // matched one needs its format.
  auto list = list_endpoints(false);
  if (!list) return std::unexpected(list.error());
  auto index = match_endpoint(*list, direction, text);
  if (!index) return std::unexpected(index.error());
  return describe_endpoint((*list)[*index]);
}

}  // namespace quorvel::engine
