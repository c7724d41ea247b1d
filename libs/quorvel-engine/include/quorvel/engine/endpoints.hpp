#pragma once
// The engine's view of the system's audio endpoints: the lists of active render and capture
// endpoints, the lookup of one endpoint from a chosen text (an id, a friendly name or part of
// one), and an endpoint's shared-mode mix format and periods.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/engine/error.hpp"
#include "quorvel/engine/formats.hpp"

namespace quorvel::engine {

struct EndpointInfo {
  std::string id;    // empty when the system's id is not valid text
  std::string name;  // friendly name; empty when it cannot be read
  Direction direction = Direction::Render;
  // Details (absent, 0 and 255 in a record without them, and where the system refuses them).
  std::optional<double> min_period_ms;
  std::optional<std::uint32_t> engine_min_frames;
  std::optional<std::uint32_t> engine_default_frames;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  FormatCode format{};
  bool operator==(const EndpointInfo&) const = default;
};

// All active render endpoints, then all active capture endpoints, each in the system's order;
// with `details`, each record gets its mix format and periods.
std::expected<std::vector<EndpointInfo>, EngineError> list_endpoints(bool details);
// The active render endpoints only, without details; an endpoint whose id cannot be read is left
// out (nothing can be opened by it). Only the enumeration itself fails the list.
std::expected<std::vector<EndpointInfo>, EngineError> list_render_endpoints();

// The one endpoint of `direction` that `text` designates: the first whose name or id equals it
// exactly, else the only one whose name contains it ignoring case. Returned with details.
std::expected<EndpointInfo, EngineError> find_endpoint(Direction direction, std::string_view text);

// The lookup rule of find_endpoint over a list: the index of the chosen record, or NotFound /
// Ambiguous.
std::expected<std::size_t, EngineError> match_endpoint(std::span<const EndpointInfo> endpoints,
                                                       Direction direction, std::string_view text);

// A copy of `endpoint` completed with its details: opens the device by id on this thread (joining
// the multithreaded COM apartment for the call when the thread is not in one).
std::expected<EndpointInfo, EngineError> describe_endpoint(const EndpointInfo& endpoint);

}  // namespace quorvel::engine
