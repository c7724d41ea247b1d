#pragma once
// The neural engine over the ONNX runtime: a speech-enhancement model of three graphs (an encoder,
// an ERB-gain decoder and a deep-filter decoder) with its configuration, packed as a gzip tar:
//   tmp/export/enc.onnx, tmp/export/erb_dec.onnx, tmp/export/df_dec.onnx, tmp/export/config.ini
// The runtime library is loaded when an engine is created and reached through OrtGetApiBase.
//
// Per hop of 480 samples: a 960-point STFT with a Vorbis window (analysis and synthesis, perfect
// reconstruction at half overlap), ERB band features and normalised complex features of the low
// bins, the encoder, then by the frame's local SNR: below -60 dB silence; above 60 dB the
// spectrum untouched; otherwise the ERB gains on every bin and the deep filter (five frames,
// no lookahead) on the low bins. The output is the input one hop late.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quorvel/studio/focus/neural_engine.hpp"

namespace quorvel::studio::focus {

// The runtime settings of the engine.
struct DeepFilterSettings {
  int channels = 1;
  bool post_filter = false;
  float post_filter_beta = 0.02f;
  float atten_lim_db = 100.0f;  // 100 dB or more: no limit
  float min_db_thresh = -60.0f;
  float max_db_erb_thresh = 60.0f;
  float max_db_df_thresh = 60.0f;
  int reduce_mask = 2;  // mean over channels
};

struct DeepFilterOptions {
  std::span<const std::uint8_t> bundle;
  std::filesystem::path runtime_library;
  DeepFilterSettings settings;
};

std::expected<std::unique_ptr<NeuralEngine>, std::string> create_deep_filter_engine(
    const DeepFilterOptions& options);

// The model bundle built into this executable; empty when the build named none.
std::span<const std::uint8_t> embedded_focus_model();

// The runtime library's file name on this platform ("onnxruntime.dll", "libonnxruntime.so").
std::filesystem::path onnx_runtime_file_name();

// The members of a gzip tar, by name (platform layer).
std::expected<std::map<std::string, std::vector<std::uint8_t>>, std::string> read_gzip_tar(
    std::span<const std::uint8_t> archive);

}  // namespace quorvel::studio::focus
