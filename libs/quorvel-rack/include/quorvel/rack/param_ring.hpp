#pragma once
// The rings of parameter values between a plug-in's owner thread and its audio thread: the base
// library's single-producer single-consumer ring, one per direction.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "quorvel/base/spsc_ring.hpp"

namespace quorvel::rack {

struct ParamEntry {
  std::uint32_t id = 0;
  double value = 0.0;
};

// A ring of parameter values made as two ends that share one block; the block goes with the last.
struct ParamRing {
  static constexpr std::size_t capacity = 1024;
  using Producer = base::SpscProducer<ParamEntry>;
  using Consumer = base::SpscConsumer<ParamEntry>;

  static std::pair<Producer, Consumer> make() {
    return base::SpscRing<ParamEntry>::create(capacity);
  }
};

}  // namespace quorvel::rack
