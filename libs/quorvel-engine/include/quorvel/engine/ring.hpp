#pragma once
// Fixed-size, lock-free, single-producer single-consumer ring of 32-bit float samples.
//
// All audio that crosses from one audio thread to another goes through one of these. The ring is
// created once and never grows; a producer that finds too little room drops the whole block. Both
// indices run modulo twice the capacity, so a full ring (fill = capacity) is told apart from an
// empty one (write = read) without a spare slot. Each index is written by one side only and sits
// alone on its own 128-byte line.
//
// After creation no call allocates, locks, waits or makes a system call.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace quorvel::engine {

// The indices must never fall back to a hidden lock.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

namespace detail {

// The block both halves of one ring share; freed when the last half is gone.
struct RingBlock {
  explicit RingBlock(std::uint64_t capacity);

  alignas(128) std::atomic<std::uint64_t> read{0};   // written by the consumer only
  alignas(128) std::atomic<std::uint64_t> write{0};  // written by the producer only
  alignas(128) std::uint64_t capacity;
  std::unique_ptr<float[]> slots;  // no initial value needed

  std::uint64_t slot(std::uint64_t index) const {
    return index < capacity ? index : index - capacity;
  }
  std::uint64_t advanced(std::uint64_t index, std::uint64_t k) const {
    return index < 2 * capacity - k ? index + k : index + k - 2 * capacity;
  }
  std::uint64_t fill(std::uint64_t write_index, std::uint64_t read_index) const {
    return write_index >= read_index ? write_index - read_index
                                     : write_index + 2 * capacity - read_index;
  }
};

}  // namespace detail

// Writing half of a ring. Owned by exactly one thread at a time.
class RingProducer {
 public:
  RingProducer(RingProducer&&) noexcept = default;
  RingProducer& operator=(RingProducer&&) noexcept = default;

  // All-or-nothing write of a whole interleaved block. Returns false, writing nothing, when the
  // block does not fit (an empty block always fits and changes nothing).
  bool push(std::span<const float> samples);
  // The same, adding one to `overruns` when the block is dropped.
  void push(std::span<const float> samples, std::atomic<std::uint64_t>& overruns) {
    if (!push(samples)) overruns.fetch_add(1, std::memory_order_relaxed);
  }

  // Room left, in samples, as seen now (reloads the consumer's index).
  std::uint64_t free_space();
  std::uint64_t capacity() const { return block_->capacity; }
  // The write index this half owns, 0 .. 2 x capacity - 1.
  std::uint64_t write_index() const { return write_; }

 private:
  friend class Ring;
  explicit RingProducer(std::shared_ptr<detail::RingBlock> block) : block_(std::move(block)) {}

  std::shared_ptr<detail::RingBlock> block_;
  std::uint64_t cached_read_ = 0;
  std::uint64_t write_ = 0;
};

// Reading half of a ring. Owned by exactly one thread at a time.
class RingConsumer {
 public:
  RingConsumer(RingConsumer&&) noexcept = default;
  RingConsumer& operator=(RingConsumer&&) noexcept;
  ~RingConsumer();

  // Copies up to n samples to the start of `destination` and returns how many; the slots it does
  // not fill keep their previous contents.
  std::size_t pop(float* destination, std::size_t n);
  // One sample, or 0.0 (leaving everything unchanged) when the ring is empty. The read index is
  // published at once.
  float pop_one() {
    if (read_ == cached_write_) {
      cached_write_ = block_->write.load(std::memory_order_acquire);
      if (read_ == cached_write_) return 0.0f;
    }
    const float sample = block_->slots[block_->slot(read_)];
    read_ = block_->advanced(read_, 1);
    block_->read.store(read_, std::memory_order_release);
    return sample;
  }
  // Samples waiting, as seen now (reloads the producer's index).
  std::uint64_t fill() {
    cached_write_ = block_->write.load(std::memory_order_acquire);
    return block_->fill(cached_write_, read_);
  }
  // Samples known to be waiting without looking at the producer's index again.
  std::uint64_t cached_fill() const { return block_->fill(cached_write_, read_); }
  // Drops up to n waiting samples unread and publishes the read index; returns how many.
  std::uint64_t skip(std::uint64_t n);
  std::uint64_t capacity() const { return block_->capacity; }
  // The read index this half owns, 0 .. 2 x capacity - 1.
  std::uint64_t read_index() const { return read_; }

 private:
  friend class Ring;
  explicit RingConsumer(std::shared_ptr<detail::RingBlock> block) : block_(std::move(block)) {}

  std::shared_ptr<detail::RingBlock> block_;
  std::uint64_t read_ = 0;
  std::uint64_t cached_write_ = 0;
};

class Ring {
 public:
  // A ring of `capacity` samples (at least 1), both indices 0. This is the only call that
  // allocates.
  static std::pair<RingProducer, RingConsumer> create(std::uint64_t capacity);
};

}  // namespace quorvel::engine
