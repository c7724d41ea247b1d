#pragma once
// Fixed-size, lock-free ring between exactly one producing thread and one consuming thread.
//
// `SpscRing<T>::create(capacity)` makes a ring as its two halves; the block they share lives while
// either half does. Both indices run modulo twice the capacity, so a full ring (fill = capacity)
// is told apart from an empty one (write = read) without a spare slot. Each shared index is
// written by one side only and sits alone on its own 128-byte line. Each half keeps a cached copy
// of the other side's index and reloads it (acquire) only when the cached value says there is too
// little room or nothing to read; a half publishes its own index (release) after every call that
// moves it, so the slots it covers are visible to the other side before the index is.
//
// After creation no call allocates, locks, waits or makes a system call. Elements are moved out
// when they are taken, so a slot that was read keeps no resource of what passed through it.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace quorvel::base {

// The indices must never fall back to a hidden lock.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

template <class T>
class SpscProducer;
template <class T>
class SpscConsumer;

namespace detail {

// The block both halves of one ring share; freed when the last half is gone.
template <class T>
struct SpscBlock {
  // Indices run up to twice the capacity; keep that far from overflowing.
  static constexpr std::uint64_t max_capacity = std::uint64_t{1} << 60;

  explicit SpscBlock(std::uint64_t requested)
      : capacity(std::clamp<std::uint64_t>(requested, 1, max_capacity)),
        slots(std::make_unique_for_overwrite<T[]>(capacity)) {}

  alignas(128) std::atomic<std::uint64_t> read{0};   // written by the consumer only
  alignas(128) std::atomic<std::uint64_t> write{0};  // written by the producer only
  alignas(128) std::atomic<bool> producer_alive{true};
  std::uint64_t capacity;
  std::unique_ptr<T[]> slots;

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

template <class T>
class SpscRing {
 public:
  using Producer = SpscProducer<T>;
  using Consumer = SpscConsumer<T>;

  // A ring of `capacity` elements (at least 1), both indices 0. This is the only call that
  // allocates.
  static std::pair<Producer, Consumer> create(std::uint64_t capacity) {
    auto block = std::make_shared<detail::SpscBlock<T>>(capacity);
    return {SpscProducer<T>(block), SpscConsumer<T>(block)};
  }
};

// Writing half of a ring. Owned by exactly one thread at a time; a default-made half has no ring.
// Dropping it tells the consumer that no more elements will come.
template <class T>
class SpscProducer {
 public:
  SpscProducer() = default;
  SpscProducer(SpscProducer&& other) noexcept
      : block_(std::move(other.block_)), cached_read_(other.cached_read_), write_(other.write_) {}
  SpscProducer& operator=(SpscProducer&& other) noexcept {
    if (this != &other) {
      release();
      block_ = std::move(other.block_);
      cached_read_ = other.cached_read_;
      write_ = other.write_;
    }
    return *this;
  }
  SpscProducer(const SpscProducer&) = delete;
  SpscProducer& operator=(const SpscProducer&) = delete;
  ~SpscProducer() { release(); }

  explicit operator bool() const { return block_ != nullptr; }

  // All-or-nothing write of a whole block, copied in with wrap-around. Returns false, writing
  // nothing, when the block does not fit (an empty block always fits and changes nothing).
  bool push(std::span<const T> items) {
    const std::uint64_t len = items.size();
    if (!has_room(len)) return false;
    if (len == 0) return true;
    detail::SpscBlock<T>& b = *block_;
    const std::uint64_t start = b.slot(write_);
    const std::uint64_t first = std::min(len, b.capacity - start);
    std::copy_n(items.data(), first, b.slots.get() + start);
    std::copy_n(items.data() + first, len - first, b.slots.get());
    publish(len);
    return true;
  }
  // The same, adding one to `overruns` when the block is dropped.
  void push(std::span<const T> items, std::atomic<std::uint64_t>& overruns) {
    if (!push(items)) overruns.fetch_add(1, std::memory_order_relaxed);
  }
  // One element, copied. False, writing nothing, when the ring is full.
  bool push(const T& item) {
    if (!has_room(1)) return false;
    block_->slots[block_->slot(write_)] = item;
    publish(1);
    return true;
  }
  // One element, moved in when there is room; on a full ring it stays with the caller and false
  // is returned.
  bool push_from(T& item) {
    if (!has_room(1)) return false;
    block_->slots[block_->slot(write_)] = std::move(item);
    publish(1);
    return true;
  }

  bool full() { return !has_room(1); }
  // Room left, in elements, as seen now (reloads the consumer's index).
  std::uint64_t free_space() {
    cached_read_ = block_->read.load(std::memory_order_acquire);
    return block_->capacity - block_->fill(write_, cached_read_);
  }
  std::uint64_t capacity() const { return block_->capacity; }
  // The write index this half owns, 0 .. 2 x capacity - 1.
  std::uint64_t write_index() const { return write_; }

 private:
  friend class SpscRing<T>;
  explicit SpscProducer(std::shared_ptr<detail::SpscBlock<T>> block) : block_(std::move(block)) {}

  bool has_room(std::uint64_t n) {
    const detail::SpscBlock<T>& b = *block_;
    if (b.capacity - b.fill(write_, cached_read_) >= n) return true;
    cached_read_ = b.read.load(std::memory_order_acquire);
    return b.capacity - b.fill(write_, cached_read_) >= n;
  }
  void publish(std::uint64_t n) {
    write_ = block_->advanced(write_, n);
    block_->write.store(write_, std::memory_order_release);
  }
  void release() {
    if (block_) block_->producer_alive.store(false, std::memory_order_release);
    block_.reset();
  }

  std::shared_ptr<detail::SpscBlock<T>> block_;
  std::uint64_t cached_read_ = 0;
  std::uint64_t write_ = 0;
};

// Reading half of a ring. Owned by exactly one thread at a time; a default-made half has no ring.
template <class T>
class SpscConsumer {
 public:
  SpscConsumer() = default;
  SpscConsumer(SpscConsumer&&) noexcept = default;
  SpscConsumer& operator=(SpscConsumer&& other) noexcept {
    if (this != &other) {
      publish_read();
      block_ = std::move(other.block_);
      read_ = other.read_;
      cached_write_ = other.cached_write_;
    }
    return *this;
  }
  SpscConsumer(const SpscConsumer&) = delete;
  SpscConsumer& operator=(const SpscConsumer&) = delete;
  // Every call that reads publishes already; this keeps the rule that a consumer leaves its
  // index published.
  ~SpscConsumer() { publish_read(); }

  explicit operator bool() const { return block_ != nullptr; }

  // Moves up to n elements to the start of `destination`, with wrap-around, and returns how
  // many; the places it does not fill keep their previous contents.
  std::size_t pop(T* destination, std::size_t n) {
    detail::SpscBlock<T>& b = *block_;
    cached_write_ = b.write.load(std::memory_order_acquire);
    const std::uint64_t d = std::min<std::uint64_t>(b.fill(cached_write_, read_), n);
    if (d == 0) return 0;
    const std::uint64_t start = b.slot(read_);
    const std::uint64_t first = std::min(d, b.capacity - start);
    std::move(b.slots.get() + start, b.slots.get() + start + first, destination);
    std::move(b.slots.get(), b.slots.get() + (d - first), destination + first);
    advance(d);
    return static_cast<std::size_t>(d);
  }
  // One element moved into `out`; false, leaving `out` alone, when the ring is empty.
  bool pop(T& out) {
    if (empty()) return false;
    out = std::move(block_->slots[block_->slot(read_)]);
    advance(1);
    return true;
  }
  // One element, or nullopt when the ring is empty.
  std::optional<T> pop() {
    if (empty()) return std::nullopt;
    std::optional<T> item(std::move(block_->slots[block_->slot(read_)]));
    advance(1);
    return item;
  }
  // The element at the head, left in the ring; nullptr when the ring is empty.
  const T* peek() {
    if (empty()) return nullptr;
    return &block_->slots[block_->slot(read_)];
  }

  bool empty() {
    if (read_ != cached_write_) return false;
    cached_write_ = block_->write.load(std::memory_order_acquire);
    return read_ == cached_write_;
  }
  // Elements waiting, as seen now (reloads the producer's index).
  std::uint64_t fill() {
    cached_write_ = block_->write.load(std::memory_order_acquire);
    return block_->fill(cached_write_, read_);
  }
  // Elements known to be waiting without looking at the producer's index again.
  std::uint64_t cached_fill() const { return block_->fill(cached_write_, read_); }
  // Drops up to n waiting elements unread and publishes the read index; returns how many.
  std::uint64_t skip(std::uint64_t n) {
    const std::uint64_t d = std::min(fill(), n);
    if (d != 0) advance(d);
    return d;
  }
  // Drops everything queued, re-reading the producer's index until it stops moving.
  void discard_all() {
    for (;;) {
      const std::uint64_t write = block_->write.load(std::memory_order_acquire);
      if (write == read_) return;
      read_ = write;
      cached_write_ = write;
      block_->read.store(read_, std::memory_order_release);
    }
  }
  // True once the producing half has been dropped.
  bool producer_gone() const { return !block_->producer_alive.load(std::memory_order_acquire); }

  std::uint64_t capacity() const { return block_->capacity; }
  // The read index this half owns, 0 .. 2 x capacity - 1.
  std::uint64_t read_index() const { return read_; }

 private:
  friend class SpscRing<T>;
  explicit SpscConsumer(std::shared_ptr<detail::SpscBlock<T>> block) : block_(std::move(block)) {}

  void advance(std::uint64_t n) {
    read_ = block_->advanced(read_, n);
    block_->read.store(read_, std::memory_order_release);
  }
  void publish_read() {
    if (block_) block_->read.store(read_, std::memory_order_release);
  }

  std::shared_ptr<detail::SpscBlock<T>> block_;
  std::uint64_t read_ = 0;
  std::uint64_t cached_write_ = 0;
};

}  // namespace quorvel::base
