#pragma once
// Bounded single-producer, single-consumer rings for parameter values between a plug-in's owner
// thread and its audio thread. Positions run over twice the capacity so that full and empty differ;
// each side caches the other's position and re-reads it only when the cache says full or empty.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace quorvel::rack {

inline constexpr std::size_t cache_line = 128;

// The ring itself, for a fixed capacity, usable in place (one producer thread, one consumer
// thread).
template <class T>
class SpscRing {
 public:
  explicit SpscRing(std::size_t capacity)
      : capacity_(capacity), entries_(std::make_unique<T[]>(capacity)) {}

  std::size_t capacity() const { return capacity_; }

  // Producer side.
  bool push(const T& value) {
    if (distance(cached_head_, tail_local_) == capacity_) {
      cached_head_ = head_.value.load(std::memory_order_acquire);
      if (distance(cached_head_, tail_local_) == capacity_) return false;
    }
    entries_[slot(tail_local_)] = value;
    tail_local_ = advance(tail_local_);
    tail_.value.store(tail_local_, std::memory_order_release);
    return true;
  }

  // Consumer side.
  std::optional<T> pop() {
    if (head_local_ == cached_tail_) {
      cached_tail_ = tail_.value.load(std::memory_order_acquire);
      if (head_local_ == cached_tail_) return std::nullopt;
    }
    T value = entries_[slot(head_local_)];
    head_local_ = advance(head_local_);
    head_.value.store(head_local_, std::memory_order_release);
    return value;
  }

 private:
  std::size_t slot(std::size_t p) const { return p < capacity_ ? p : p - capacity_; }
  std::size_t advance(std::size_t p) const { return p + 1 == 2 * capacity_ ? 0 : p + 1; }
  std::size_t distance(std::size_t head, std::size_t tail) const {
    return tail >= head ? tail - head : 2 * capacity_ - head + tail;
  }

  struct alignas(cache_line) Line {
    std::atomic<std::size_t> value{0};
  };
  Line head_;  // consumer's published position
  Line tail_;  // producer's published position
  // Producer-private state on its own line.
  alignas(cache_line) std::size_t tail_local_ = 0;
  std::size_t cached_head_ = 0;
  // Consumer-private state on its own line.
  alignas(cache_line) std::size_t head_local_ = 0;
  std::size_t cached_tail_ = 0;
  alignas(cache_line) const std::size_t capacity_;
  std::unique_ptr<T[]> entries_;
};

struct ParamEntry {
  std::uint32_t id = 0;
  double value = 0.0;
};

// A ring of parameter values made as two ends that share one block; the block goes with the last.
class ParamRing {
 public:
  static constexpr std::size_t capacity = 1024;

  class Producer {
   public:
    Producer() = default;
    bool push(ParamEntry e) { return ring_->push(e); }
    explicit operator bool() const { return ring_ != nullptr; }

   private:
    friend class ParamRing;
    explicit Producer(std::shared_ptr<SpscRing<ParamEntry>> r) : ring_(std::move(r)) {}
    std::shared_ptr<SpscRing<ParamEntry>> ring_;
  };

  class Consumer {
   public:
    Consumer() = default;
    std::optional<ParamEntry> pop() { return ring_->pop(); }
    explicit operator bool() const { return ring_ != nullptr; }

   private:
    friend class ParamRing;
    explicit Consumer(std::shared_ptr<SpscRing<ParamEntry>> r) : ring_(std::move(r)) {}
    std::shared_ptr<SpscRing<ParamEntry>> ring_;
  };

  static std::pair<Producer, Consumer> make() {
    auto ring = std::make_shared<SpscRing<ParamEntry>>(capacity);
    return {Producer(ring), Consumer(ring)};
  }
};

}  // namespace quorvel::rack
