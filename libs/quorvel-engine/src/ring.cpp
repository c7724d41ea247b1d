/*
 * A lock-free ring of float samples between one writing and one reading thread. Each half keeps
 * its own index as a plain member and publishes it with a release store after copying; the other
 * half loads it with acquire, so the samples are visible before the index that covers them.
 * Neither half may be used by two threads at once.
 */
#include "quorvel/engine/ring.hpp"

#include <algorithm>
#include <cstring>

namespace quorvel::engine {

namespace detail {

namespace {
// Indices run up to twice the capacity; keep that far from overflowing.
constexpr std::uint64_t max_capacity = std::uint64_t{1} << 60;
}  // namespace

RingBlock::RingBlock(std::uint64_t requested)
    : capacity(std::clamp<std::uint64_t>(requested, 1, max_capacity)),
      slots(std::make_unique_for_overwrite<float[]>(capacity)) {}

}  // namespace detail

std::pair<RingProducer, RingConsumer> Ring::create(std::uint64_t capacity) {
  auto block = std::make_shared<detail::RingBlock>(capacity);
  return {RingProducer(block), RingConsumer(block)};
}

bool RingProducer::push(std::span<const float> samples) {
  const std::uint64_t len = samples.size();
  detail::RingBlock& b = *block_;
  // A stale read index can only make the ring look fuller than it is, so the atomic is loaded only
  // when the cached value shows too little room. The push is all or nothing.
  if (b.capacity - b.fill(write_, cached_read_) < len) {
    cached_read_ = b.read.load(std::memory_order_acquire);
    if (b.capacity - b.fill(write_, cached_read_) < len) return false;
  }
  if (len == 0) return true;
  const std::uint64_t start = b.slot(write_);
  // With capacity 8, start 6 and 5 samples, 2 go to the end and 3 to the front.
  const std::uint64_t first = std::min(len, b.capacity - start);
  std::memcpy(b.slots.get() + start, samples.data(), first * sizeof(float));
  if (first < len)
    std::memcpy(b.slots.get(), samples.data() + first, (len - first) * sizeof(float));
  write_ = b.advanced(write_, len);
  b.write.store(write_, std::memory_order_release);
  return true;
}

// Only the consumer frees room, so the result stays a lower bound until this producer pushes
// again.
std::uint64_t RingProducer::free_space() {
  cached_read_ = block_->read.load(std::memory_order_acquire);
  return block_->capacity - block_->fill(write_, cached_read_);
}

RingConsumer& RingConsumer::operator=(RingConsumer&& other) noexcept {
  if (this != &other) {
    // The old ring's producer must see the final index before this half lets go of the block.
    if (block_) block_->read.store(read_, std::memory_order_release);
    block_ = std::move(other.block_);
    read_ = other.read_;
    cached_write_ = other.cached_write_;
  }
  return *this;
}

RingConsumer::~RingConsumer() {
  // Every pop publishes already; this keeps the rule that a consumer leaves its index published.
  if (block_) block_->read.store(read_, std::memory_order_release);
}

std::size_t RingConsumer::pop(float* destination, std::size_t n) {
  detail::RingBlock& b = *block_;
  cached_write_ = b.write.load(std::memory_order_acquire);
  const std::uint64_t d = std::min<std::uint64_t>(b.fill(cached_write_, read_), n);
  if (d == 0) return 0;
  const std::uint64_t start = b.slot(read_);
  const std::uint64_t first = std::min(d, b.capacity - start);
  std::memcpy(destination, b.slots.get() + start, first * sizeof(float));
  if (first < d) std::memcpy(destination + first, b.slots.get(), (d - first) * sizeof(float));
  // The index moves only after the copy, since publishing it lets the producer overwrite those
  // slots.
  read_ = b.advanced(read_, d);
  b.read.store(read_, std::memory_order_release);
  return static_cast<std::size_t>(d);
}

std::uint64_t RingConsumer::skip(std::uint64_t n) {
  detail::RingBlock& b = *block_;
  cached_write_ = b.write.load(std::memory_order_acquire);
  const std::uint64_t d = std::min(b.fill(cached_write_, read_), n);
  if (d == 0) return 0;
  read_ = b.advanced(read_, d);
  b.read.store(read_, std::memory_order_release);
  return d;
}

}  // namespace quorvel::engine
