/*
 * Mixes the playing pad sounds into each output block, and opens, feeds and closes the output
 * stream they are heard on. A pad press goes through trigger_pad() to SamplerOutput::send(), which
 * opens the stream if needed and queues a command that render_sampler() takes at its next block.
 * Released sounds travel back through a second queue, so that they are normally freed by the
 * controlling thread and not in the audio callback. The gain and the playing flags are atomics in
 * SamplerShared, used from both sides.
 */
#include "quorvel/studio/sampler/output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "quorvel/base/text.hpp"
#include "quorvel/engine/endpoints.hpp"

namespace quorvel::studio {

// The float travels as its bit pattern in an integer atomic: 1.0f is stored as 0x3F800000. Relaxed
// order is enough because no other data is published with it.
void SamplerShared::set_gain(float gain) {
  gain_bits.store(std::bit_cast<std::uint32_t>(gain), std::memory_order_relaxed);
}

float SamplerShared::gain() const {
  return std::bit_cast<float>(gain_bits.load(std::memory_order_relaxed));
}

RenderState::RenderState(RenderConsumer c, ReturnProducer r, std::shared_ptr<SamplerShared> s)
    : commands(std::move(c)), returns(std::move(r)), shared(std::move(s)) {
  // Reserved up front so that push_back in the audio callback does not allocate while the voices
  // fit in voice_room.
  voices.reserve(voice_room);
}

namespace {

// Hands a released sound back to the sampler thread. The queue is sized so that it never fills;
// should it, the reference is dropped here as a last resort.
void hand_back(RenderState& state, Sample& sample) {
  if (sample && !state.returns.push_from(sample)) sample.reset();
}

// Play removes the slot's old voice before adding one, so a slot has at most one voice and the
// search can stop at the first match.
void remove_slot_voice(RenderState& state, std::uint32_t slot) {
  auto& v = state.voices;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->slot == slot) {
      hand_back(state, it->sample);
      v.erase(it);
      return;
    }
  }
}

void set_playing(RenderState& state, std::uint32_t slot, bool on) {
  // Stop commands reach this without a check of their slot, so the range is tested here.
  if (slot < sampler_slots) state.shared->playing[slot].store(on, std::memory_order_relaxed);
}

}  // namespace

void render_sampler(RenderState& state, float* buffer, std::size_t samples,
                    const engine::BlockInfo& info) {
  // 1. The queued commands, in order.
  RenderCmd cmd;
  // The queue is emptied before mixing, so a Play followed by a Stop in the same block is never
  // heard.
  while (state.commands.pop(cmd)) {
    switch (cmd.kind) {
      case RenderCmd::Kind::Play:
        if (cmd.slot >= sampler_slots || !cmd.sample) {
          hand_back(state, cmd.sample);
          break;
        }
        // Playing a slot that already sounds restarts it: the old voice goes and the new one
        // begins at position 0.
        remove_slot_voice(state, cmd.slot);
        state.voices.push_back(SamplerVoice{std::move(cmd.sample), cmd.slot, 0});
        set_playing(state, cmd.slot, true);
        break;
      case RenderCmd::Kind::Stop:
        remove_slot_voice(state, cmd.slot);
        set_playing(state, cmd.slot, false);
        break;
      case RenderCmd::Kind::StopAll:
        // Handed back before the clear, which would otherwise drop the references on the audio
        // thread.
        for (SamplerVoice& v : state.voices) hand_back(state, v.sample);
        state.voices.clear();
        for (auto& flag : state.shared->playing) flag.store(false, std::memory_order_relaxed);
        break;
    }
  }

  // 2.-4. Mix.
  std::fill(buffer, buffer + samples, 0.0f);
  // Read once, so the whole block has one gain.
  const float g = state.shared->gain();
  // A channel count of 0 counts as 1, which avoids dividing by zero. For 960 samples and 2
  // channels there are 480 frames.
  const std::size_t channels = info.channels == 0 ? 1 : static_cast<std::size_t>(info.channels);
  const std::size_t frames = samples / channels;
  for (SamplerVoice& v : state.voices) {
    const std::vector<float>& data = *v.sample;
    // The position counts floats in interleaved stereo data, not frames. With 5 floats, frames are
    // read at 0 and 2; at position 4 the test 5 < 5 fails and the odd float is left out.
    for (std::size_t f = 0; f < frames && v.position + 1 < data.size(); ++f) {
      const float l = data[v.position];
      const float r = data[v.position + 1];
      v.position += 2;
      float* frame = buffer + f * channels;
      // One channel gets the average of both sides: 0.8 and 0.4 at gain 0.5 give 0.3. With more
      // than two channels, those after the second stay silent.
      if (channels == 1) {
        frame[0] += (l * g + r * g) * 0.5f;
      } else {
        frame[0] += l * g;
        frame[1] += r * g;
      }
    }
  }

  // 5. Voices with less than one whole frame left end here.
  auto& voices = state.voices;
  // Erasing moves the next voice into index i, so i advances only when the voice is kept.
  for (std::size_t i = 0; i < voices.size();) {
    if (voices[i].position + 1 < voices[i].sample->size()) {
      ++i;
      continue;
    }
    set_playing(state, voices[i].slot, false);
    hand_back(state, voices[i].sample);
    voices.erase(voices.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // 6. Clamp.
  for (std::size_t i = 0; i < samples; ++i) buffer[i] = std::clamp(buffer[i], -1.0f, 1.0f);
}

namespace {

// The render state of one opened output. When the stream's thread lets go of it, its voices'
// sounds go back to the sampler thread too.
struct OwnedRenderState {
  RenderState state;
  explicit OwnedRenderState(RenderState s) : state(std::move(s)) {}
  OwnedRenderState(OwnedRenderState&&) = default;
  ~OwnedRenderState() {
    // The state is moved on its way into the callback, and the emptied objects are destroyed too;
    // one without a return queue has nothing to hand back.
    if (!state.returns) return;
    for (SamplerVoice& v : state.voices) hand_back(state, v.sample);
  }
};

}  // namespace

SamplerOutput::SamplerOutput(std::shared_ptr<SamplerShared> shared) : shared_(std::move(shared)) {}

SamplerOutput::~SamplerOutput() {
  close();
}

void SamplerOutput::release_returned() {
  if (!returns_) return;
  Sample s;
  while (returns_.pop(s)) s.reset();
}

void SamplerOutput::close() {
  if (open_) {
    // The commands the render callback did not take go with the ring, here on this thread.
    RenderProducer commands = std::move(open_->producer);
    open_.reset();  // stops and joins the render thread
  }
  // Done after the render thread is joined, so that the sounds its state handed back on
  // destruction are caught as well. The flags follow for the same reason: a last block could set
  // them again.
  release_returned();
  for (auto& flag : shared_->playing) flag.store(false, std::memory_order_relaxed);
}

// Unlike send(), this never opens an output; false means that none is open or that the queue is
// full.
bool SamplerOutput::queue_if_open(RenderCmd command) {
  if (!is_open()) return false;
  return open_->producer.push_from(command);
}

void SamplerOutput::close_if_ended() {
  if (open_ && !open_->stream.running()) close();
}

std::expected<void, std::string> SamplerOutput::send(std::string_view device, RenderCmd command) {
  release_returned();
  const bool reopen = !open_ || open_->device != device || !open_->stream.running();
  if (reopen) {
    // The old output closes before the new one is looked up, so a failure below leaves the sampler
    // without an output and the next send() tries again.
    close();
    auto endpoint = engine::find_endpoint(engine::Direction::Render, device);
    if (!endpoint) return std::unexpected(endpoint.error().text());
    auto [commands, render_commands] = make_render_queue();
    auto [render_returns, returns] = make_return_queue();
    OwnedRenderState owned(
        RenderState(std::move(render_commands), std::move(render_returns), shared_));
    engine::StreamConfig config;
    config.endpoint_id = endpoint->id;
    config.period = engine::PeriodPolicy::lowest();
    config.direction = engine::Direction::Render;
    config.loopback = false;
    config.mode = engine::StreamMode::Shared;
    auto stream = engine::WasapiStream::start(
        config, engine::StreamCallback::render(
                    [owned = std::move(owned)](float* buffer, std::size_t n,
                                               const engine::BlockInfo& info) mutable {
                      render_sampler(owned.state, buffer, n, info);
                    }));
    if (!stream) return std::unexpected(fmt::format("{}: {}", device, stream.error().text()));
    returns_ = std::move(returns);
    open_.emplace(Open{std::string(device), std::move(*stream), std::move(commands)});
  }
  // A full queue loses this command but leaves the output open.
  if (!open_->producer.push_from(command)) return std::unexpected(std::string(queue_full_text));
  return {};
}

std::string effective_output_name(const std::optional<std::string>& output_name) {
  // A blank name counts as none, but any other name is returned as it is, spaces included.
  if (!output_name || base::trim(*output_name).empty()) return std::string(default_sampler_output);
  return *output_name;
}

std::expected<void, std::string> trigger_pad(std::span<const PadSlot> pads,
                                             const std::optional<std::string>& output_name,
                                             SamplerOutput& output, std::size_t bank,
                                             std::size_t pad) {
  // Slots are numbered bank by bank: bank 1, pad 2 is slot sampler_pads + 2, and an error would
  // call it "Pad B3". A slot out of range is ignored and counts as success.
  const std::size_t slot = bank * sampler_pads + pad;
  if (slot >= pads.size() || slot >= sampler_slots) return {};
  const std::string device = effective_output_name(output_name);
  const auto index = static_cast<std::uint32_t>(slot);
  // The render callback sets this flag, so a second press before it has taken the Play sends
  // another Play, not a Stop.
  if (output.shared()->playing[slot].load(std::memory_order_relaxed)) {
    return output.send(device, RenderCmd::stop(index));
  }
  const PadSlot& p = pads[slot];
  if (p.empty() || (!p.loaded() && !p.failed())) return {};
  if (const auto* f = p.failed()) {
    return std::unexpected(
        fmt::format("Pad {}{}: {}", static_cast<char>('A' + bank), pad + 1, f->error));
  }
  return output.send(device, RenderCmd::play(index, p.loaded()->sample));
}

}  // namespace quorvel::studio
