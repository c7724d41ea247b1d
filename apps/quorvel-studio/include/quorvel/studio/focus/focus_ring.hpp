#pragma once
// The frames exchanged between the voice hook and the "ai-focus" worker, and the ring that carries
// them: the base library's single-producer single-consumer ring, four frames, never waiting,
// never allocating after creation. Dropping the producing end tells the consumer that no more
// frames will come.
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "quorvel/base/spsc_ring.hpp"

namespace quorvel::studio::focus {

// Samples per frame: 10 ms at 48,000 Hz.
inline constexpr std::size_t frame_length = 480;

// One mono frame at 48,000 Hz in the range ±1, with the tag the voice hook gave it.
struct FocusFrame {
  std::uint32_t tag = 0;
  std::array<float, frame_length> samples{};
};

inline constexpr std::uint32_t focus_ring_capacity = 4;

// One direction of the exchange: the voice hook to the worker, or the worker back to the hook.
using FocusRing = base::SpscRing<FocusFrame>;

// A new empty ring of four frames, as its two ends. The storage lives while either end does.
inline std::pair<FocusRing::Producer, FocusRing::Consumer> make_focus_ring() {
  return FocusRing::create(focus_ring_capacity);
}

}  // namespace quorvel::studio::focus
