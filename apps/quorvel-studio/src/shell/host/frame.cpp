/*
 * Tells which edge or corner of a window a point lies on.
 */
#include "quorvel/studio/shell/frame.hpp"

namespace quorvel::studio::shell {

// Corners go before sides, else they could never be reached. With border 5 at 800 by 600, (2, 2)
// is NorthWest and (400, 597) South.
FrameEdge frame_edge_at(double x, double y, double width, double height, double border) {
  const bool left = x < border, right = x >= width - border;
  const bool top = y < border, bottom = y >= height - border;
  if (top && left) return FrameEdge::NorthWest;
  if (top && right) return FrameEdge::NorthEast;
  if (bottom && left) return FrameEdge::SouthWest;
  if (bottom && right) return FrameEdge::SouthEast;
  if (top) return FrameEdge::North;
  if (bottom) return FrameEdge::South;
  if (left) return FrameEdge::West;
  if (right) return FrameEdge::East;
  return FrameEdge::None;
}

}  // namespace quorvel::studio::shell
