#pragma once
// The sampler's sound output: the wait-free command queue from the sampler thread to the render
// callback (and the queue of sounds it hands back), the render callback that mixes the playing pads, the output that opens its device on
// the first command that needs it, and the press logic of one pad.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/spsc_ring.hpp"
#include "quorvel/engine/stream.hpp"
#include "quorvel/engine/wasapi.hpp"
#include "quorvel/studio/sampler/config.hpp"
#include "quorvel/studio/sampler/decode.hpp"

namespace quorvel::studio {

inline constexpr std::size_t sampler_slots = sampler_banks * sampler_pads;
inline constexpr std::string_view default_sampler_output = "Sample (TC-HELICON GoXLR)";
inline constexpr std::string_view queue_full_text = "sampler queue full";

struct RenderCmd {
  enum class Kind : std::uint8_t { Play = 0, Stop = 1, StopAll = 2 };
  Kind kind = Kind::StopAll;
  std::uint32_t slot = 0;
  Sample sample;  // Play only

  static RenderCmd play(std::uint32_t slot, Sample sample) {
    return {Kind::Play, slot, std::move(sample)};
  }
  static RenderCmd stop(std::uint32_t slot) { return {Kind::Stop, slot, {}}; }
  static RenderCmd stop_all() { return {Kind::StopAll, 0, {}}; }
};

inline constexpr std::size_t render_queue_capacity = 64;
// Every sound reference the render callback lets go of travels back to the sampler thread, so that
// no sample memory is ever freed on the audio thread. Between two drains by the sampler thread the
// callback holds at most 12 voices and 64 queued commands, so 128 entries never fill.
inline constexpr std::size_t return_queue_capacity = 128;
inline constexpr std::size_t voice_room = 32;

// Both queues are the base library's single-producer single-consumer ring: entries are moved in
// and out, so a slot never keeps a reference to what passed through it.
using RenderProducer = base::SpscProducer<RenderCmd>;
using RenderConsumer = base::SpscConsumer<RenderCmd>;
using ReturnProducer = base::SpscProducer<Sample>;
using ReturnConsumer = base::SpscConsumer<Sample>;

inline std::pair<RenderProducer, RenderConsumer> make_render_queue() {
  return base::SpscRing<RenderCmd>::create(render_queue_capacity);
}
inline std::pair<ReturnProducer, ReturnConsumer> make_return_queue() {
  return base::SpscRing<Sample>::create(return_queue_capacity);
}

// The blocks shared by the sampler thread and every render callback it opens.
struct SamplerShared {
  std::array<std::atomic<bool>, sampler_slots> playing{};
  std::atomic<std::uint32_t> gain_bits{0x3F800000u};  // 1.0f

  void set_gain(float gain);
  float gain() const;
};

struct SamplerVoice {
  Sample sample;
  std::uint32_t slot = 0;
  std::size_t position = 0;  // next interleaved value
};

// Owned by the render thread once the stream starts.
struct RenderState {
  RenderState(RenderConsumer commands, ReturnProducer returns,
              std::shared_ptr<SamplerShared> shared);

  std::vector<SamplerVoice> voices;  // room for 32 reserved at creation
  RenderConsumer commands;
  ReturnProducer returns;
  std::shared_ptr<SamplerShared> shared;
};

// The render callback: applies the queued commands, mixes every voice into `buffer` with the
// shared gain (mono streams get the average of left and right; channels past the second stay
// silent), drops finished voices and clamps to -1..+1. No allocation, lock or free.
void render_sampler(RenderState& state, float* buffer, std::size_t samples,
                    const engine::BlockInfo& info);

class SamplerOutput {
 public:
  explicit SamplerOutput(std::shared_ptr<SamplerShared> shared);
  ~SamplerOutput();
  SamplerOutput(const SamplerOutput&) = delete;
  SamplerOutput& operator=(const SamplerOutput&) = delete;

  // Opens the output on `device` when needed (none open, another name, or its stream ended), then
  // queues `command`. Errors: the engine's lookup text, "{name}: {engine text}" for a stream that
  // does not start, "sampler queue full".
  std::expected<void, std::string> send(std::string_view device, RenderCmd command);
  // Stops the open stream (its thread is joined) and clears the 12 playing flags.
  void close();
  // An output is open while its stream runs.
  bool is_open() const { return open_.has_value() && open_->stream.running(); }
  // Queues `command` on the open output without opening one; false when none is open or its
  // queue is full (the command is then dropped here).
  bool queue_if_open(RenderCmd command);
  // Closes an output whose stream has ended (its device went away), so that no pad stays marked
  // as playing behind it; the next play opens the device again.
  void close_if_ended();
  // Releases, on this thread, the sounds the render callback has let go of.
  void release_returned();

  const std::shared_ptr<SamplerShared>& shared() const { return shared_; }

 private:
  struct Open {
    std::string device;
    engine::WasapiStream stream;
    RenderProducer producer;
  };
  std::shared_ptr<SamplerShared> shared_;
  std::optional<Open> open_;
  // The return queue of the last output stays until it has been drained after its stream ended.
  ReturnConsumer returns_;
};

// The press of one pad: a playing pad stops, a pad without a file does nothing, a pad whose file
// failed reports "Pad {A-C}{1-4}: {error}", else the pad plays from its beginning.
std::expected<void, std::string> trigger_pad(std::span<const PadSlot> pads,
                                             const std::optional<std::string>& output_name,
                                             SamplerOutput& output, std::size_t bank,
                                             std::size_t pad);

// The configured output name, or "Sample (TC-HELICON GoXLR)" when none is set.
std::string effective_output_name(const std::optional<std::string>& output_name);

}  // namespace quorvel::studio
