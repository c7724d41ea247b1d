#pragma once
// The frames exchanged between the voice hook and the "ai-focus" worker, and the ring that carries
// them: single producer, single consumer, four frames, never waiting, never allocating after
// creation. Both counters run from 0 to 7 (twice the capacity) so that a full ring is told apart
// from an empty one; each is written by one side only and sits alone on its own 128-byte line.
// Each end also keeps a cached copy of the other side's counter and re-reads the shared one only
// when the cached value says full (producer) or empty (consumer).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace quorvel::studio::focus {

// Samples per frame: 10 ms at 48,000 Hz.
inline constexpr std::size_t frame_length = 480;

// One mono frame at 48,000 Hz in the range ±1, with the tag the voice hook gave it.
struct FocusFrame {
  std::uint32_t tag = 0;
  std::array<float, frame_length> samples{};
};

inline constexpr std::uint32_t focus_ring_capacity = 4;

// The ring itself, shared by its two ends (make_focus_ring makes them).
struct FocusRing {
  alignas(128) std::atomic<std::uint32_t> head{0};  // next slot to read; consumer only
  alignas(128) std::atomic<std::uint32_t> tail{0};  // next slot to write; producer only
  alignas(128) std::atomic<bool> producer_alive{true};
  std::unique_ptr<FocusFrame[]> slots{new FocusFrame[focus_ring_capacity]};

  static std::uint32_t next(std::uint32_t c) {
    return c + 1 == 2 * focus_ring_capacity ? 0 : c + 1;
  }
  static std::uint32_t slot(std::uint32_t c) {
    return c < focus_ring_capacity ? c : c - focus_ring_capacity;
  }
  static bool full(std::uint32_t tail, std::uint32_t head) {
    return (tail + 2 * focus_ring_capacity - head) % (2 * focus_ring_capacity) ==
           focus_ring_capacity;
  }
};

// Writing end. Dropping it tells the consumer that no more frames will come.
class FocusProducer {
 public:
  FocusProducer(FocusProducer&& other) noexcept
      : state_(std::move(other.state_)), tail_(other.tail_), cached_head_(other.cached_head_) {}
  FocusProducer& operator=(FocusProducer&& other) noexcept;
  FocusProducer(const FocusProducer&) = delete;
  FocusProducer& operator=(const FocusProducer&) = delete;
  ~FocusProducer() { release(); }

  // False, writing nothing, when the ring is full.
  bool push(const FocusFrame& frame);
  bool full();

 private:
  friend std::pair<FocusProducer, class FocusConsumer> make_focus_ring();
  explicit FocusProducer(std::shared_ptr<FocusRing> state)
      : state_(std::move(state)) {}
  void release();

  std::shared_ptr<FocusRing> state_;
  std::uint32_t tail_ = 0;
  std::uint32_t cached_head_ = 0;
};

// Reading end.
class FocusConsumer {
 public:
  FocusConsumer(FocusConsumer&& other) noexcept = default;
  FocusConsumer& operator=(FocusConsumer&& other) noexcept = default;
  FocusConsumer(const FocusConsumer&) = delete;
  FocusConsumer& operator=(const FocusConsumer&) = delete;

  // False, leaving `out` alone, when the ring is empty.
  bool pop(FocusFrame& out);
  // The tag of the frame at the head, without taking it; nullopt when empty.
  std::optional<std::uint32_t> peek_tag();
  bool empty();
  // Throws away everything queued, re-reading the tail until it stops moving.
  void discard_all();
  // True once the producing end has been dropped.
  bool producer_gone() const;

 private:
  friend std::pair<FocusProducer, FocusConsumer> make_focus_ring();
  explicit FocusConsumer(std::shared_ptr<FocusRing> state)
      : state_(std::move(state)) {}

  std::shared_ptr<FocusRing> state_;
  std::uint32_t head_ = 0;
  std::uint32_t cached_tail_ = 0;
};

// A new empty ring of four frames, as its two ends. The storage lives while either end does.
std::pair<FocusProducer, FocusConsumer> make_focus_ring();

}  // namespace quorvel::studio::focus
