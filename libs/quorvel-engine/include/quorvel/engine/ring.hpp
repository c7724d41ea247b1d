#pragma once
// The ring of 32-bit float samples that carries all audio from one audio thread to another: the
// base library's single-producer single-consumer ring of floats. It is created once and never
// grows; a producer that finds too little room drops the whole block.
#include "quorvel/base/spsc_ring.hpp"

namespace quorvel::engine {

using Ring = base::SpscRing<float>;
using RingProducer = base::SpscProducer<float>;
using RingConsumer = base::SpscConsumer<float>;

}  // namespace quorvel::engine
