#pragma once
// The frameless window's own edges: a press within `border` pixels of an edge resizes the window,
// as the system's frame would.
#include <cstdint>

namespace quorvel::studio::shell {

enum class FrameEdge : std::uint8_t {
  None,
  North,
  South,
  East,
  West,
  NorthWest,
  NorthEast,
  SouthWest,
  SouthEast
};

// Which edge or corner a point of a window of this size lies on (None: the page).
FrameEdge frame_edge_at(double x, double y, double width, double height, double border);

}  // namespace quorvel::studio::shell
