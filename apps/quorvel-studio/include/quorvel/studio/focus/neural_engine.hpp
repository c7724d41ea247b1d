#pragma once
// The neural speech-enhancement engine run by the "ai-focus" worker: one mono channel, one hop of
// samples in and one out per call, the output one hop behind the input.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace quorvel::studio::focus {

class NeuralEngine {
 public:
  virtual ~NeuralEngine() = default;
  // Samples per call.
  virtual std::size_t hop_size() const = 0;
  // Enhances one hop of `input` into `output` (zero-filled by the caller), both `hop_size()`
  // long. Success carries the frame's local SNR in dB; an error carries its text.
  virtual std::expected<float, std::string> process_frame(std::span<const float> input,
                                                          std::span<float> output) = 0;
};

// Creates an engine; the error text carries its causes, each after ": ".
using NeuralEngineFactory =
    std::function<std::expected<std::unique_ptr<NeuralEngine>, std::string>()>;

}  // namespace quorvel::studio::focus
