#pragma once
// What every audio stream (WASAPI or ASIO) hands to its callback once per block.
//
// A stream owns exactly one `StreamCallback`, of capture or render kind; the kind is fixed when the
// callback is made and decides the direction of the stream's loop. The callback runs on the
// stream's own audio thread and is destroyed there, so it must not block, allocate, lock or throw.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

namespace quorvel::engine {

// Passed by reference to every callback call.
struct BlockInfo {
  // Capture only: the device's performance-counter position of the packet, in nanoseconds; absent
  // when the device gives none, and always absent for render and ASIO blocks.
  std::optional<std::uint64_t> capture_time;
  // Channels interleaved in the block.
  std::uint64_t channels = 0;
  // Frames handed over before this block since the stream started.
  std::uint64_t position = 0;
  // The performance counter read for this block, in nanoseconds.
  std::uint64_t now = 0;
  // Render only: frames still queued in the device buffer when the block was requested.
  std::uint32_t queued = 0;
};

class StreamCallback {
 public:
  enum class Kind : std::uint8_t { Capture = 0, Render = 1 };

  // Reads one block of interleaved 32-bit floats: (samples, sample count = frames x channels,
  // info).
  using CaptureFn = std::move_only_function<void(const float*, std::size_t, const BlockInfo&)>;
  // Fills one block completely. The block is zeroed when the stream creates it and afterwards holds
  // whatever the previous call left in it.
  using RenderFn = std::move_only_function<void(float*, std::size_t, const BlockInfo&)>;

  static StreamCallback capture(CaptureFn fn) { return StreamCallback(std::move(fn)); }
  static StreamCallback render(RenderFn fn) { return StreamCallback(std::move(fn)); }

  Kind kind() const { return fn_.index() == 0 ? Kind::Capture : Kind::Render; }

  // Hands a captured block to a capture callback; does nothing for a render callback.
  void on_capture(const float* samples, std::size_t count, const BlockInfo& info) {
    if (auto* fn = std::get_if<CaptureFn>(&fn_); fn != nullptr && *fn) (*fn)(samples, count, info);
  }
  // Asks a render callback to fill a block; leaves the block as it is for a capture callback.
  void on_render(float* samples, std::size_t count, const BlockInfo& info) {
    if (auto* fn = std::get_if<RenderFn>(&fn_); fn != nullptr && *fn) (*fn)(samples, count, info);
  }

 private:
  explicit StreamCallback(CaptureFn fn) : fn_(std::in_place_index<0>, std::move(fn)) {}
  explicit StreamCallback(RenderFn fn) : fn_(std::in_place_index<1>, std::move(fn)) {}

  std::variant<CaptureFn, RenderFn> fn_;
};

}  // namespace quorvel::engine
