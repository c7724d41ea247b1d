// The suppressor over RNNoise (its WebAssembly build translated to C, see rnnoise/).
#include <array>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "quorvel/studio/focus/suppressor.hpp"
#include "rnnoise/rnnoise_module.h"

namespace quorvel::studio::focus {

namespace {

struct RnnoiseState {
  QuorvelRnnoise* rnn = nullptr;
  RnnoiseState() {
    static std::once_flag once;
    std::call_once(once, quorvel_rnnoise_setup);
    rnn = quorvel_rnnoise_new();
  }
  RnnoiseState(const RnnoiseState&) = delete;
  RnnoiseState& operator=(const RnnoiseState&) = delete;
  ~RnnoiseState() { quorvel_rnnoise_delete(rnn); }
  // One frame; the speech probability 0..1, or a negative value once the module has failed.
  float run(std::array<float, frame_length>& out, const std::array<float, frame_length>& in) {
    return quorvel_rnnoise_frame(rnn, out.data(), in.data());
  }
};

// A voiced probe that RNNoise passes: a 150 Hz tone with five harmonics (level 6,000 in 16-bit
// scale), loud enough to be taken for speech after a few frames, with one full-scale click.
constexpr std::size_t probe_frames = 30;
constexpr std::size_t click_at = 20 * frame_length + 123;

float probe_tone(std::size_t n) {
  double v = 0;
  for (int k = 1; k <= 5; ++k)
    v += std::sin(2.0 * 3.14159265358979 * 150.0 * k * static_cast<double>(n) / 48000.0) / k;
  return static_cast<float>(v * 3000.0);
}

// RNNoise's own delay in samples: where the click comes out again, against the same probe
// without it (so the tone cancels). Longer than a frame when it could not be measured.
std::size_t measure_delay() {
  RnnoiseState with, without;
  if (with.rnn == nullptr || without.rnn == nullptr) return frame_length + 1;
  std::array<float, frame_length> in{}, plain{}, out{}, ref{};
  std::size_t best = 0;
  float best_value = 0.0f;
  for (std::size_t f = 0; f < probe_frames; ++f) {
    for (std::size_t i = 0; i < frame_length; ++i) {
      const std::size_t n = f * frame_length + i;
      plain[i] = probe_tone(n);
      in[i] = n == click_at ? 32767.0f : plain[i];
    }
    if (with.run(out, in) < 0.0f || without.run(ref, plain) < 0.0f) return frame_length + 1;
    for (std::size_t i = 0; i < frame_length; ++i) {
      const float d = std::abs(out[i] - ref[i]);
      if (d > best_value) {
        best_value = d;
        best = f * frame_length + i;
      }
    }
  }
  return best >= click_at ? best - click_at : frame_length + 1;
}

class RnnoiseSuppressor final : public Suppressor {
 public:
  // `top_up`: extra delay, in samples, that brings RNNoise's own to one frame.
  explicit RnnoiseSuppressor(std::size_t top_up) : top_up_(top_up) {}
  bool ok() const { return rnn_.rnn != nullptr; }

  float process(std::span<float, frame_length> out,
                std::span<const float, frame_length> in) override {
    // A sample that is not finite would stay in the network's state for good.
    for (std::size_t i = 0; i < frame_length; ++i) in_[i] = std::isfinite(in[i]) ? in[i] : 0.0f;
    float probability = rnn_.run(work_, in_);
    if (probability < 0.0f) {
      // The module failed: silence, and the gate stays shut.
      work_.fill(0.0f);
      probability = 0.0f;
    }
    for (std::size_t i = 0; i < frame_length; ++i) {
      if (top_up_ == 0) {
        out[i] = work_[i];
      } else {
        out[i] = delay_[delay_at_];
        delay_[delay_at_] = work_[i];
        delay_at_ = delay_at_ + 1 == top_up_ ? 0 : delay_at_ + 1;
      }
    }
    return probability;
  }

 private:
  RnnoiseState rnn_;
  std::size_t top_up_;
  std::array<float, frame_length> in_{};
  std::array<float, frame_length> work_{};
  std::array<float, frame_length> delay_{};
  std::size_t delay_at_ = 0;
};

}  // namespace

std::expected<SuppressorFactory, std::string> make_rnnoise_suppressor_factory() {
  static const std::size_t own = measure_delay();  // the same for every state: measured once
  if (own > frame_length) return std::unexpected(std::string("RNNoise: delay longer than a frame"));
  const std::size_t top_up = frame_length - own;
  return SuppressorFactory([top_up]() -> std::unique_ptr<Suppressor> {
    auto suppressor = std::make_unique<RnnoiseSuppressor>(top_up);
    if (!suppressor->ok()) return nullptr;
    return suppressor;
  });
}

}  // namespace quorvel::studio::focus
