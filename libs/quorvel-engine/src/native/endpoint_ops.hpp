#pragma once
// Endpoint operations on device objects, used by the endpoint lists, the stream threads and the
// volume follower. The calling thread must already be in a COM apartment.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "native/device_seam.hpp"
#include "quorvel/engine/endpoints.hpp"

namespace quorvel::engine::native {

// The device object of an endpoint id. Creating the enumerator fails with `Os`; an id that does
// not open gives `NotFound` with the id as passed.
std::expected<std::unique_ptr<Device>, EngineError> open_device(DeviceSystem& system,
                                                                std::string_view id);

// The friendly name; empty when it cannot be read.
std::string endpoint_name(Device& device);

// The client's shared-mode mix format, or the HRESULT of the failed call (E_POINTER when the call
// succeeded without a format).
std::expected<MixFormat, HResult> mix_format(AudioClient& client);

// Adds the mix format, the minimum device period and the shared-mode engine periods to `info`;
// whatever the device refuses stays absent. Never fails.
void endpoint_format_info(Device& device, EndpointInfo& info);

}  // namespace quorvel::engine::native
