/*
 * Turns a gzipped tar of three ONNX graphs and an INI file into an engine that filters audio one
 * hop at a time. The factory at the end checks the bundle and config, opens the runtime library,
 * then has the engine load the graphs, check their tensor shapes and bind its own buffers to them.
 * A frame then passes through a windowed transform, feature scaling and the encoder, whose lsnr
 * value decides which decoders run, and ends in overlap-add synthesis. Sample memories, running
 * means and bin history carry over between frames, so an engine serves one continuous stream, with
 * its frames given in order.
 */
#include "quorvel/studio/focus/deep_filter.hpp"

#include <onnxruntime_c_api.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <complex>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "native/runtime_library.hpp"

namespace quorvel::studio::focus {

namespace {

using Complex = std::complex<float>;

constexpr std::string_view member_dir = "tmp/export/";
// The order matters: load() takes index 0 as the encoder, 1 as the mask decoder and 2 as the deep
// filter decoder.
constexpr std::array<std::string_view, 3> graph_files = {"enc.onnx", "erb_dec.onnx", "df_dec.onnx"};

// ---------------------------------------------------------------------------------------------
// config.ini

struct ModelConfig {
  int sr = 0;
  int fft_size = 0;
  int hop_size = 0;
  int nb_erb = 0;
  int nb_df = 0;
  int df_order = 0;
  int df_lookahead = 0;
  int conv_lookahead = 0;
  // This and norm_tau are optional in the config; the values here stand when the key is missing.
  // norm_tau is in seconds, since setup_dsp multiplies it by the sample rate.
  int min_nb_erb_freqs = 2;
  float norm_tau = 1.0f;
};

using Ini = std::map<std::string, std::map<std::string, std::string>>;

std::string trim(std::string_view s) {
  // Stripping the carriage return as well lets files with CRLF line ends parse the same way.
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

Ini parse_ini(std::string_view text) {
  Ini ini;
  std::string section;
  std::size_t at = 0;
  // The bound is inclusive because at moves one past each line end. For "a=1" without a newline,
  // end is 3 and at becomes 4, which is past the size and ends the loop.
  while (at <= text.size()) {
    const auto end = std::min(text.find('\n', at), text.size());
    const std::string line = trim(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = trim(std::string_view(line).substr(1, line.size() - 2));
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The split is at the first equals sign, so a value may contain more of them. A repeated key
    // keeps its last value, and keys before the first header land in a section with an empty name.
    ini[section][trim(std::string_view(line).substr(0, eq))] =
        trim(std::string_view(line).substr(eq + 1));
  }
  return ini;
}

// A key of `section`, or of any section when that one lacks it.
std::optional<std::string> ini_value(const Ini& ini, const std::string& section,
                                     const std::string& key) {
  if (auto s = ini.find(section); s != ini.end()) {
    if (auto k = s->second.find(key); k != s->second.end()) return k->second;
  }
  // The map is sorted, so when several other sections hold the key, the first by section name
  // wins.
  for (const auto& [name, keys] : ini) {
    if (auto k = keys.find(key); k != keys.end()) return k->second;
  }
  return std::nullopt;
}

std::expected<ModelConfig, std::string> read_config(std::string_view text) {
  const Ini ini = parse_ini(text);
  const auto model = ini_value(ini, "train", "model");
  if (!model) return std::unexpected(std::string("config.ini: no model"));
  if (*model != "deepfilternet3") {
    return std::unexpected(fmt::format("config.ini: model is {}, expected deepfilternet3", *model));
  }
  ModelConfig c;
  // Reads one required key into out and returns an error text, or nullopt on success. The whole
  // value must be consumed, so "480.0" is refused, as is a number too large for int.
  auto integer = [&](const char* section, const char* key, int& out) -> std::optional<std::string> {
    const auto v = ini_value(ini, section, key);
    if (!v) return fmt::format("config.ini: no {}", key);
    const auto r = std::from_chars(v->data(), v->data() + v->size(), out);
    if (r.ec != std::errc() || r.ptr != v->data() + v->size()) {
      return fmt::format("config.ini: {} is {}, not a whole number", key, *v);
    }
    return std::nullopt;
  };
  struct Wanted {
    const char* section;
    const char* key;
    int* out;
    // Unset means that any whole number passes this table; fft_size and hop_size are checked
    // against each other afterwards.
    std::optional<int> expected;
  };
  // The fixed values are the ones the engine is written for. Both lookaheads must be 0 because the
  // current spectrum is filtered at once, with no delay line to wait for later frames.
  const Wanted wanted[] = {
      {"df", "sr", &c.sr, 48000},
      {"df", "fft_size", &c.fft_size, std::nullopt},
      {"df", "hop_size", &c.hop_size, std::nullopt},
      {"df", "nb_erb", &c.nb_erb, 32},
      {"df", "nb_df", &c.nb_df, 96},
      {"df", "df_order", &c.df_order, 5},
      {"df", "df_lookahead", &c.df_lookahead, 0},
      {"deepfilternet", "conv_lookahead", &c.conv_lookahead, 0},
  };
  for (const auto& w : wanted) {
    if (auto error = integer(w.section, w.key, *w.out)) return std::unexpected(*error);
    if (w.expected && *w.out != *w.expected) {
      return std::unexpected(
          fmt::format("config.ini: {} is {}, expected {}", w.key, *w.out, *w.expected));
    }
  }
  // The hop is the engine's to report (the worker decides whether it can use it); the STFT
  // always overlaps by half.
  if (c.hop_size <= 0 || c.fft_size != 2 * c.hop_size) {
    return std::unexpected(
        fmt::format("config.ini: fft_size {} is not twice hop_size {}", c.fft_size, c.hop_size));
  }
  // The history and the features copy nb_df values out of a spectrum of fft_size / 2 + 1 bins, so
  // a larger nb_df would read past its end. With nb_df at 96, the smallest fft_size that passes is
  // 190.
  if (c.nb_df > c.fft_size / 2 + 1) {
    return std::unexpected(
        fmt::format("config.ini: nb_df {} is more than the {} bins", c.nb_df, c.fft_size / 2 + 1));
  }
  if (ini_value(ini, "df", "min_nb_erb_freqs")) {
    if (auto error = integer("df", "min_nb_erb_freqs", c.min_nb_erb_freqs)) {
      return std::unexpected(*error);
    }
  }
  if (const auto tau = ini_value(ini, "df", "norm_tau")) {
    // stof reports bad text and out-of-range numbers by throwing; both become an ordinary error
    // here.
    try {
      c.norm_tau = std::stof(*tau);
    } catch (...) {
      return std::unexpected(fmt::format("config.ini: norm_tau is {}, not a number", *tau));
    }
  }
  return c;
}

// ---------------------------------------------------------------------------------------------
// The ONNX runtime

// Dimension -1: the time axis (one frame per run; the graph may fix it at 1 or leave it open).
// Dimension 0: a size the model chooses; it must be fixed, and matching between graphs.
constexpr std::int64_t time_axis = -1;
constexpr std::int64_t free_size = 0;

// What the engine requires of one graph input or output; dims may hold the two markers above in
// place of real sizes.
struct TensorSpec {
  std::string name;
  std::vector<std::int64_t> dims;
};

// Formats a shape for error messages. With expected set, {1, 0, -1, 32} prints as [1,N,S,32];
// without it the numbers stay as they are, so an open dimension of a graph shows as -1.
std::string shape_text(const std::vector<std::int64_t>& dims, bool expected) {
  std::string s = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) s += ",";
    if (expected && dims[i] == time_axis) {
      s += "S";
    } else if (expected && dims[i] == free_size) {
      s += "N";
    } else {
      s += std::to_string(dims[i]);
    }
  }
  return s + "]";
}

class Ort;
std::expected<OrtEnv*, std::string> process_env(const Ort& ort);

// A small handle on the runtime's function table, cheap to copy and owning nothing. Calls go
// through the arrow, and those that return a status are passed to check.
class Ort {
 public:
  explicit Ort(const OrtApi* api) : api_(api) {}
  const OrtApi* operator->() const { return api_; }

  // The text of a failed call, nullopt on success; the status is released.
  std::optional<std::string> check(OrtStatus* status) const {
    if (status == nullptr) return std::nullopt;
    // The message belongs to the status, so it is copied before the status is released.
    std::string text = api_->GetErrorMessage(status);
    api_->ReleaseStatus(status);
    return text;
  }

 private:
  const OrtApi* api_;
};

// The runtime's environment is made once and kept for the rest of the process, as the runtime
// expects (it holds the logging and thread state that every session shares).
std::expected<OrtEnv*, std::string> process_env(const Ort& ort) {
  static std::mutex mutex;
  static OrtEnv* env = nullptr;
  // The lock keeps two engines created at the same time from each making an environment.
  std::lock_guard lock(mutex);
  if (env == nullptr) {
    if (auto e = ort.check(ort->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "quorvel-focus", &env))) {
      // Back to null, so that the next caller tries again instead of receiving a half-made
      // environment.
      env = nullptr;
      return std::unexpected(*e);
    }
  }
  return env;
}

// One bound tensor: our own buffer, wrapped once as an OrtValue.
struct Tensor {
  std::string name;
  std::vector<std::int64_t> shape;
  // The value below points into this buffer, so it must not be resized once bind() has wrapped it.
  // Writing elements in place is how data reaches the graphs.
  std::vector<float> data;
  // Released by the engine's destructor, not by this struct.
  OrtValue* value = nullptr;
};

// Owns one session and puts its file name in front of every error. It cannot be copied, since two
// copies would release the same session.
class Graph {
 public:
  Graph(Ort ort, std::string file) : ort_(ort), file_(std::move(file)) {}
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
  ~Graph() {
    if (session_ != nullptr) ort_->ReleaseSession(session_);
  }

  std::optional<std::string> load(OrtEnv* env, const OrtSessionOptions* options,
                                  const std::vector<std::uint8_t>& bytes) {
    if (auto e = ort_.check(
            ort_->CreateSessionFromArray(env, bytes.data(), bytes.size(), options, &session_))) {
      // Keeps the destructor from releasing a session that was not created.
      session_ = nullptr;
      return fmt::format("{}: {}", file_, *e);
    }
    return std::nullopt;
  }

  // The shape of input or output `name`, checked against `spec`; sizes the model chooses are
  // taken from `known` when another graph fixed them, else from this graph.
  std::expected<std::vector<std::int64_t>, std::string> check(
      bool input, const TensorSpec& spec, const std::vector<std::int64_t>* known) {
    const char* kind = input ? "input" : "output";
    std::size_t count = 0;
    if (auto e = ort_.check(input ? ort_->SessionGetInputCount(session_, &count)
                                  : ort_->SessionGetOutputCount(session_, &count))) {
      return std::unexpected(fmt::format("{}: {}", file_, *e));
    }
    // The default allocator belongs to the runtime and is not released here, but each name it
    // hands out has to be given back to it.
    OrtAllocator* allocator = nullptr;
    if (auto e = ort_.check(ort_->GetAllocatorWithDefaultOptions(&allocator))) {
      return std::unexpected(fmt::format("{}: {}", file_, *e));
    }
    for (std::size_t i = 0; i < count; ++i) {
      char* raw = nullptr;
      if (auto e = ort_.check(input ? ort_->SessionGetInputName(session_, i, allocator, &raw)
                                    : ort_->SessionGetOutputName(session_, i, allocator, &raw))) {
        return std::unexpected(fmt::format("{}: {}", file_, *e));
      }
      const std::string name = raw;
      (void)ort_.check(ort_->AllocatorFree(allocator, raw));
      // Tensors are matched by name, so their order inside the graph does not matter.
      if (name != spec.name) continue;

      OrtTypeInfo* type = nullptr;
      if (auto e = ort_.check(input ? ort_->SessionGetInputTypeInfo(session_, i, &type)
                                    : ort_->SessionGetOutputTypeInfo(session_, i, &type))) {
        return std::unexpected(fmt::format("{}: {}", file_, *e));
      }
      // info is a view into type and dies with it, so the element type, rank and dimensions are
      // all read before ReleaseTypeInfo.
      const OrtTensorTypeAndShapeInfo* info = nullptr;
      ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
      std::size_t rank = 0;
      std::vector<std::int64_t> dims;
      std::optional<std::string> e = ort_.check(ort_->CastTypeInfoToTensorInfo(type, &info));
      // The cast succeeds with a null result when the value is not a tensor, such as a sequence or
      // a map.
      if (!e && info == nullptr) e = "not a tensor";
      if (!e) e = ort_.check(ort_->GetTensorElementType(info, &element));
      if (!e) e = ort_.check(ort_->GetDimensionsCount(info, &rank));
      if (!e) {
        dims.resize(rank);
        e = ort_.check(ort_->GetDimensions(info, dims.data(), rank));
      }
      // Released before the error is looked at, so the failing paths free it too.
      ort_->ReleaseTypeInfo(type);
      if (e) return std::unexpected(fmt::format("{}: {} {}: {}", file_, kind, name, *e));
      if (element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        return std::unexpected(fmt::format("{}: {} {}: element type {}, expected float", file_,
                                           kind, name, static_cast<int>(element)));
      }
      const auto mismatch = [&] {
        return std::unexpected(fmt::format(
            "{}: {} {}: shape {}, expected {}", file_, kind, name, shape_text(dims, false),
            shape_text(known ? *known : spec.dims, known == nullptr)));
      };
      if (dims.size() != spec.dims.size()) return mismatch();
      std::vector<std::int64_t> shape(dims.size());
      // Each dimension follows one of three rules. For spec {1, 0, -1, 32}, a graph shape of {-1,
      // 64, -1, 32} resolves to {1, 64, 1, 32}. If another graph had already fixed the second size
      // at 32, the 64 would be a mismatch.
      for (std::size_t d = 0; d < dims.size(); ++d) {
        const std::int64_t want = known ? (*known)[d] : spec.dims[d];
        const std::int64_t have = dims[d];
        if (spec.dims[d] == time_axis) {
          // The graph may fix the time axis at 1 or leave it open, which shows as a negative size.
          // Either way it becomes 1, one frame per run.
          if (have != 1 && have >= 0) return mismatch();
          shape[d] = 1;
        } else if (want == free_size) {
          // The buffer is sized from this number, so an open dimension cannot be accepted here.
          if (have <= 0) return mismatch();
          shape[d] = have;
        } else {
          // An open dimension is fine where the size is already known; it takes the wanted value.
          if (have != want && have >= 0) return mismatch();
          shape[d] = want;
        }
      }
      return shape;
    }
    return std::unexpected(fmt::format("{}: no {} named {}", file_, kind, spec.name));
  }

  // Inputs and outputs are matched by name, and every tensor must have been bound first. Each list
  // may hold at most eight entries; the longest in use is the encoder's seven outputs.
  std::optional<std::string> run(const std::vector<Tensor*>& inputs,
                                 const std::vector<Tensor*>& outputs) {
    std::array<const char*, 8> in_names{};
    std::array<const OrtValue*, 8> in_values{};
    std::array<const char*, 8> out_names{};
    std::array<OrtValue*, 8> out_values{};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      in_names[i] = inputs[i]->name.c_str();
      in_values[i] = inputs[i]->value;
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      out_names[i] = outputs[i]->name.c_str();
      // Passing ready-made output values makes the runtime write straight into our buffers, so the
      // results are in Tensor::data when Run returns.
      out_values[i] = outputs[i]->value;
    }
    if (auto e = ort_.check(ort_->Run(session_, nullptr, in_names.data(), in_values.data(),
                                      inputs.size(), out_names.data(), outputs.size(),
                                      out_values.data()))) {
      return fmt::format("{}: {}", file_, *e);
    }
    return std::nullopt;
  }

 private:
  Ort ort_;
  std::string file_;
  OrtSession* session_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Signal processing

float freq2erb(float f) {
  // Maps hertz to the ERB scale: 0 Hz gives 0 and 24000 Hz gives about 43.2. erb2freq is its exact
  // inverse.
  return 9.265f * std::log1p(f / (24.7f * 9.265f));
}
float erb2freq(float e) {
  return 24.7f * 9.265f * (std::exp(e / 9.265f) - 1.0f);
}

// Widths in bins of the ERB bands covering all fft/2 + 1 bins.
std::vector<int> erb_widths(int sr, int fft_size, int nb_bands, int min_nb_freqs) {
  const int bins = fft_size / 2 + 1;
  const float freq_width = static_cast<float>(sr) / static_cast<float>(fft_size);
  const float erb_low = freq2erb(0.0f);
  const float erb_high = freq2erb(static_cast<float>(sr) / 2.0f);
  // Bands are equally wide on the ERB scale, which makes them narrow at low frequencies and wide
  // at high ones.
  const float step = (erb_high - erb_low) / static_cast<float>(nb_bands);
  std::vector<int> widths;
  int prev = 0;
  int over = 0;
  for (int i = 1; i <= nb_bands; ++i) {
    const int fb = static_cast<int>(std::lround(erb2freq(erb_low + i * step) / freq_width));
    // A band forced up to the minimum borrows bins, and over carries that debt to the next one. At
    // 48000 Hz, size 960 and minimum 2, the first edges round to bins 1 and 2: band 1 has 1 bin,
    // takes 2 and owes 1; band 2 has 2 - 1 - 1 = 0, takes 2 and owes 2. The widths so far add up
    // to the current edge plus the debt.
    int nb = fb - prev - over;
    if (nb < min_nb_freqs) {
      over = min_nb_freqs - nb;
      nb = min_nb_freqs;
    } else {
      over = 0;
    }
    widths.push_back(nb);
    prev = fb;
  }
  // The edges end at bin fft_size / 2, which leaves out the Nyquist bin; the last band takes it.
  widths.back() += 1;
  int total = 0;
  for (int w : widths) total += w;
  // A debt still open at the end would push the total past the spectrum, so the last band gives
  // those bins back.
  if (total > bins) widths.back() -= total - bins;
  return widths;
}

// Construction only stores its arguments. load() must succeed once before process_frame is called,
// because it creates the sessions, the tensors and the signal tables.
class DeepFilterEngine final : public NeuralEngine {
 public:
  DeepFilterEngine(Ort ort, ModelConfig config, DeepFilterSettings settings)
      : ort_(ort), c_(config), s_(settings) {}
  DeepFilterEngine(const DeepFilterEngine&) = delete;
  DeepFilterEngine& operator=(const DeepFilterEngine&) = delete;
  ~DeepFilterEngine() override {
    // Sessions go before the values and options they were used with. The null checks below let an
    // engine whose load() stopped halfway be destroyed as well.
    graphs_.clear();
    for (Tensor* t : all_tensors()) {
      if (t->value != nullptr) ort_->ReleaseValue(t->value);
    }
    if (memory_ != nullptr) ort_->ReleaseMemoryInfo(memory_);
    if (options_ != nullptr) ort_->ReleaseSessionOptions(options_);
  }

  std::optional<std::string> load(std::map<std::string, std::vector<std::uint8_t>>& members) {
    auto env = process_env(ort_);
    if (!env) return "ONNX runtime: " + env.error();
    env_ = *env;
    if (auto e = ort_.check(ort_->CreateSessionOptions(&options_))) {
      options_ = nullptr;
      return "ONNX runtime: " + *e;
    }
    (void)ort_.check(ort_->SetIntraOpNumThreads(options_, 1));
    (void)ort_.check(ort_->SetInterOpNumThreads(options_, 1));
    if (auto e =
            ort_.check(ort_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_))) {
      memory_ = nullptr;
      return "ONNX runtime: " + *e;
    }
    for (auto file : graph_files) {
      graphs_.push_back(std::make_unique<Graph>(ort_, std::string(file)));
      // The factory has already checked that the members exist; otherwise this lookup would insert
      // an empty one.
      if (auto e = graphs_.back()->load(env_, options_,
                                        members[std::string(member_dir) + std::string(file)])) {
        return e;
      }
    }
    Graph& enc = *graphs_[0];
    Graph& erb = *graphs_[1];
    Graph& df = *graphs_[2];
    const std::int64_t S = time_axis;
    const std::int64_t N = free_size;

    // Encoder: its inputs are ours; its outputs fix the sizes the decoders must take.
    if (auto e = bind(enc, true, {"feat_erb", {1, 1, S, c_.nb_erb}}, feat_erb_)) return e;
    if (auto e = bind(enc, true, {"feat_spec", {1, 2, S, c_.nb_df}}, feat_spec_)) return e;
    const std::array<TensorSpec, 7> enc_out = {{{"e0", {1, N, S, N}},
                                                {"e1", {1, N, S, N}},
                                                {"e2", {1, N, S, N}},
                                                {"e3", {1, N, S, N}},
                                                {"emb", {1, S, N}},
                                                {"c0", {1, N, S, c_.nb_df}},
                                                {"lsnr", {1, S, 1}}}};
    // Runs parallel to enc_out: entry i here receives the tensor described by entry i there, so
    // both lists change together.
    std::array<Tensor*, 7> enc_tensors = {&e0_, &e1_, &e2_, &e3_, &emb_, &c0_, &lsnr_};
    for (std::size_t i = 0; i < enc_out.size(); ++i) {
      if (auto e = bind(enc, false, enc_out[i], *enc_tensors[i])) return e;
    }
    // Decoders: inputs of the encoder's output shapes.
    for (auto [graph, name, tensor] :
         {std::tuple{&erb, "emb", &emb_}, std::tuple{&erb, "e3", &e3_},
          std::tuple{&erb, "e2", &e2_}, std::tuple{&erb, "e1", &e1_}, std::tuple{&erb, "e0", &e0_},
          std::tuple{&df, "emb", &emb_}, std::tuple{&df, "c0", &c0_}}) {
      // The result is used without an end check because every name in the loop is also in enc_out.
      const TensorSpec spec = *std::find_if(enc_out.begin(), enc_out.end(),
                                            [&](const TensorSpec& t) { return t.name == name; });
      // Only checked, not bound: the decoders read the encoder's output tensors directly, without
      // a copy, so their shapes must agree exactly.
      auto shape = graph->check(true, spec, &tensor->shape);
      if (!shape) return shape.error();
    }
    if (auto e = bind(erb, false, {"m", {1, 1, S, c_.nb_erb}}, mask_)) return e;
    // The last axis is twice the filter order because each coefficient is a real and imaginary
    // pair, 10 floats per bin at order 5.
    if (auto e = bind(df, false, {"coefs", {1, S, c_.nb_df, 2 * c_.df_order}}, coefs_)) return e;

    setup_dsp();
    return std::nullopt;
  }

  std::size_t hop_size() const override { return static_cast<std::size_t>(c_.hop_size); }

  std::expected<float, std::string> process_frame(std::span<const float> input,
                                                  std::span<float> output) override {
    const std::size_t hop = hop_size();
    // Longer spans are accepted, but just the first hop samples of each are used.
    if (input.size() < hop || output.size() < hop) {
      return std::unexpected(std::string("frame shorter than the hop"));
    }
    // This runs for every frame, even one that is muted later, so the history and running means
    // stay in step with the input.
    analyse(input);
    compute_features();

    if (auto e = graphs_[0]->run({&feat_erb_, &feat_spec_},
                                 {&e0_, &e1_, &e2_, &e3_, &emb_, &c0_, &lsnr_})) {
      return std::unexpected(*e);
    }
    const float lsnr = lsnr_.data[0];
    // Written as a negated comparison so that a NaN also ends up in the muted branch.
    if (!(lsnr >= s_.min_db_thresh)) {
      // A muted frame still goes through synthesis, which adds the previous frame's stored tail
      // and so avoids a hard cut.
      std::fill(spec_.begin(), spec_.end(), Complex());
    } else if (lsnr <= s_.max_db_erb_thresh) {
      // Above max_db_erb_thresh neither decoder runs and the spectrum passes through unchanged.
      if (auto e = apply_decoders(lsnr)) return std::unexpected(*e);
    }

    synthesise(output);
    return lsnr;
  }

 private:
  // Analysis: the last n - hop samples and the new hop, windowed, to n/2 + 1 bins.
  void analyse(std::span<const float> input) {
    const std::size_t n = static_cast<std::size_t>(c_.fft_size);
    const std::size_t hop = hop_size();
    std::copy(analysis_mem_.begin(), analysis_mem_.end(), frame_.begin());
    std::copy_n(input.begin(), hop, frame_.begin() + static_cast<std::ptrdiff_t>(n - hop));
    // Saved before the window is applied, since the next frame needs these samples raw.
    std::copy(frame_.begin() + static_cast<std::ptrdiff_t>(hop), frame_.end(),
              analysis_mem_.begin());
    for (std::size_t t = 0; t < n; ++t) frame_[t] *= window_[t];
    // A direct transform using tables. idx is k * t modulo n, kept in range by a single
    // subtraction because k is at most n / 2. For n = 960 and k = 400 it runs 0, 400, 800, 240.
    for (std::size_t k = 0; k < bins_; ++k) {
      float re = 0.0f;
      float im = 0.0f;
      std::size_t idx = 0;
      for (std::size_t t = 0; t < n; ++t) {
        re += frame_[t] * cos_[idx];
        im -= frame_[t] * sin_[idx];
        idx += k;
        if (idx >= n) idx -= n;
      }
      spec_[k] = Complex(re, im) * wnorm_;
    }
    // History of the low bins for the deep filter (oldest first after the shift).
    std::rotate(history_.begin(), history_.begin() + 1, history_.end());
    // Taken before any band gain is applied, so the deep filter works on the unmasked spectrum.
    std::copy_n(spec_.begin(), c_.nb_df, history_.back().begin());
  }

  // Features.
  void compute_features() {
    std::size_t bin = 0;
    for (int b = 0; b < c_.nb_erb; ++b) {
      float e = 0.0f;
      const int w = erb_widths_[static_cast<std::size_t>(b)];
      for (int i = 0; i < w; ++i) e += std::norm(spec_[bin++]);
      // Mean power of the band in decibels. The small constant avoids the logarithm of zero and
      // puts digital silence at -100 dB.
      const float db = 10.0f * std::log10(e / static_cast<float>(w) + 1e-10f);
      // The mean takes in the current frame before it is subtracted. With an updated mean of -60
      // dB, a level of -40 dB gives a feature of 20 / 40 = 0.5.
      erb_mean_[static_cast<std::size_t>(b)] =
          db * (1.0f - alpha_) + erb_mean_[static_cast<std::size_t>(b)] * alpha_;
      feat_erb_.data[static_cast<std::size_t>(b)] =
          (db - erb_mean_[static_cast<std::size_t>(b)]) / 40.0f;
    }
    for (int k = 0; k < c_.nb_df; ++k) {
      const auto kk = static_cast<std::size_t>(k);
      unit_state_[kk] = std::abs(spec_[kk]) * (1.0f - alpha_) + unit_state_[kk] * alpha_;
      // The state tracks magnitude, and the divisor is its square root. Its starting values are
      // above zero, so silence in the first frame does not divide by zero.
      const float norm = std::sqrt(unit_state_[kk]);
      feat_spec_.data[kk] = spec_[kk].real() / norm;
      // The tensor has two channels, all the real parts first and then all the imaginary parts.
      feat_spec_.data[static_cast<std::size_t>(c_.nb_df) + kk] = spec_[kk].imag() / norm;
    }
  }

  // The band gains of the mask decoder, then below the deep filter's threshold its filter over
  // the low bins' history.
  std::optional<std::string> apply_decoders(float lsnr) {
    if (auto e = graphs_[1]->run({&emb_, &e3_, &e2_, &e1_, &e0_}, {&mask_})) return e;
    // All bins of a band share one gain.
    for (std::size_t k = 0; k < bins_; ++k) spec_[k] *= mask_.data[band_of_[k]];
    if (lsnr <= s_.max_db_df_thresh) {
      if (auto e = graphs_[2]->run({&emb_, &c0_}, {&coefs_})) return e;
      const auto order = static_cast<std::size_t>(c_.df_order);
      for (std::size_t k = 0; k < static_cast<std::size_t>(c_.nb_df); ++k) {
        Complex y;
        // Coefficients lie bin after bin. At order 5, bin 3 starts at float 30, and its tap 2 uses
        // floats 34 and 35. Tap 0 belongs to the oldest frame in the history and the last tap to
        // the current one.
        const float* coef = coefs_.data.data() + k * 2 * order;
        for (std::size_t i = 0; i < order; ++i) {
          y += history_[i][k] * Complex(coef[2 * i], coef[2 * i + 1]);
        }
        // Replaces the masked value: the low nb_df bins come from the filter alone, while the bins
        // above keep their band gains.
        spec_[k] = y;
      }
    }
    return std::nullopt;
  }

  // Synthesis: inverse transform, window, overlap-add with the previous frame's second half.
  void synthesise(std::span<float> output) {
    const std::size_t n = static_cast<std::size_t>(c_.fft_size);
    const std::size_t hop = hop_size();
    for (std::size_t t = 0; t < n; ++t) {
      // The signal is real, so the imaginary part of bin 0 adds nothing.
      float acc = spec_[0].real();
      std::size_t idx = t;
      for (std::size_t k = 1; k < bins_; ++k) {
        // Only half of the spectrum is stored. Bins between 0 and n / 2 also stand for their
        // mirrored conjugate and count twice; the Nyquist bin has no partner and counts once.
        const float factor = (2 * k == n) ? 1.0f : 2.0f;  // Hermitian partner
        acc += factor * (spec_[k].real() * cos_[idx] - spec_[k].imag() * sin_[idx]);
        idx += t;
        if (idx >= n) idx -= n;
      }
      frame_[t] = acc * window_[t];
    }
    // The first half of this frame completes the previous one, so the output trails the input by
    // one hop.
    for (std::size_t t = 0; t < hop; ++t) output[t] = frame_[t] + synthesis_mem_[t];
    std::copy(frame_.begin() + static_cast<std::ptrdiff_t>(hop), frame_.end(),
              synthesis_mem_.begin());
  }

  // The destructor releases values through this list, so a new Tensor member has to be added here
  // or its value leaks.
  std::vector<Tensor*> all_tensors() {
    return {&feat_erb_, &feat_spec_, &e0_, &e1_, &e2_, &e3_, &emb_, &c0_, &lsnr_, &mask_, &coefs_};
  }

  // Checks the tensor against the graph, allocates a zeroed buffer of the resolved shape and wraps
  // it. The value refers to the buffer without owning it, and the buffer has to outlive it.
  std::optional<std::string> bind(Graph& graph, bool input, const TensorSpec& spec,
                                  Tensor& tensor) {
    auto shape = graph.check(input, spec, nullptr);
    if (!shape) return shape.error();
    tensor.name = spec.name;
    tensor.shape = *shape;
    std::size_t count = 1;
    for (auto d : tensor.shape) count *= static_cast<std::size_t>(d);
    tensor.data.assign(count, 0.0f);
    if (auto e = ort_.check(ort_->CreateTensorWithDataAsOrtValue(
            memory_, tensor.data.data(), count * sizeof(float), tensor.shape.data(),
            tensor.shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &tensor.value))) {
      tensor.value = nullptr;
      return "ONNX runtime: " + *e;
    }
    return std::nullopt;
  }

  void setup_dsp() {
    const auto n = static_cast<std::size_t>(c_.fft_size);
    const std::size_t hop = hop_size();
    bins_ = n / 2 + 1;
    window_.resize(n);
    cos_.resize(n);
    sin_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      // This window's square and its square half a frame later add up to 1. Applying it in both
      // analysis and synthesis therefore restores the original level.
      const double s = std::sin(0.5 * std::numbers::pi * (static_cast<double>(i) + 0.5) /
                                static_cast<double>(n / 2));
      window_[i] = static_cast<float>(std::sin(0.5 * std::numbers::pi * s * s));
      const double phase = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
      cos_[i] = static_cast<float>(std::cos(phase));
      sin_[i] = static_cast<float>(std::sin(phase));
    }
    // With this norm the unnormalised inverse gives back the windowed frame (n = 2 hop); the
    // synthesis window then completes the squared window, which sums to 1 at half overlap.
    wnorm_ = 1.0f / (static_cast<float>(n * n) / static_cast<float>(2 * hop));
    frame_.assign(n, 0.0f);
    // Zeroed memories make the stream start as if silence came before it.
    analysis_mem_.assign(n - hop, 0.0f);
    synthesis_mem_.assign(n - hop, 0.0f);
    spec_.assign(bins_, Complex());
    history_.assign(static_cast<std::size_t>(c_.df_order),
                    std::vector<Complex>(static_cast<std::size_t>(c_.nb_df)));
    erb_widths_ = erb_widths(c_.sr, c_.fft_size, c_.nb_erb, c_.min_nb_erb_freqs);
    band_of_.clear();
    for (std::size_t b = 0; b < erb_widths_.size(); ++b)
      band_of_.insert(band_of_.end(), static_cast<std::size_t>(erb_widths_[b]), b);
    // If the widths cover fewer bins than the spectrum has, the rest join the last band, so every
    // bin has a valid gain index.
    band_of_.resize(bins_, erb_widths_.size() - 1);
    // Smoothing factor per hop: 480 samples at 48000 Hz with a norm_tau of 1 give exp(-0.01),
    // about 0.99.
    alpha_ = std::exp(-static_cast<float>(hop) / (static_cast<float>(c_.sr) * c_.norm_tau));
    erb_mean_.resize(static_cast<std::size_t>(c_.nb_erb));
    for (int b = 0; b < c_.nb_erb; ++b) {
      // The means start on a slope from -60 dB in the first band to -90 dB in the last, so early
      // frames are scaled before real averages have built up. The max keeps a single band from
      // dividing by zero.
      erb_mean_[static_cast<std::size_t>(b)] =
          -60.0f - 30.0f * static_cast<float>(b) / static_cast<float>(std::max(1, c_.nb_erb - 1));
    }
    unit_state_.resize(static_cast<std::size_t>(c_.nb_df));
    for (int k = 0; k < c_.nb_df; ++k) {
      // The same idea for the low bins, falling from 0.001 to 0.0001.
      unit_state_[static_cast<std::size_t>(k)] =
          0.001f - 0.0009f * static_cast<float>(k) / static_cast<float>(std::max(1, c_.nb_df - 1));
    }
  }

  Ort ort_;
  ModelConfig c_;
  DeepFilterSettings s_;
  // Shared by the whole process through process_env, so the destructor leaves it alone.
  OrtEnv* env_ = nullptr;
  OrtSessionOptions* options_ = nullptr;
  OrtMemoryInfo* memory_ = nullptr;
  std::vector<std::unique_ptr<Graph>> graphs_;
  Tensor feat_erb_, feat_spec_, e0_, e1_, e2_, e3_, emb_, c0_, lsnr_, mask_, coefs_;

  std::size_t bins_ = 0;
  float wnorm_ = 1.0f;
  float alpha_ = 0.0f;
  std::vector<float> window_, cos_, sin_, frame_, analysis_mem_, synthesis_mem_;
  std::vector<Complex> spec_;
  // One spectrum of the low bins per filter tap, oldest first; analyse() reuses the oldest slot
  // for the new frame.
  std::vector<std::vector<Complex>> history_;
  std::vector<int> erb_widths_;
  // Band index for each bin, the widths spelled out: widths of 2 and 2 give 0, 0, 1, 1.
  std::vector<std::size_t> band_of_;
  std::vector<float> erb_mean_, unit_state_;
};

}  // namespace

std::expected<std::unique_ptr<NeuralEngine>, std::string> create_deep_filter_engine(
    const DeepFilterOptions& options) {
  if (options.bundle.empty()) return std::unexpected(std::string("no model in this build"));
  auto members = read_gzip_tar(options.bundle);
  if (!members) return std::unexpected("model bundle: " + members.error());
  // Checked up front so that a broken bundle is reported by member name, before the runtime
  // library is opened.
  for (auto file : {"enc.onnx", "erb_dec.onnx", "df_dec.onnx", "config.ini"}) {
    const std::string name = std::string(member_dir) + file;
    if (!members->contains(name)) {
      return std::unexpected("model bundle: missing member " + name);
    }
  }
  const auto& ini = (*members)[std::string(member_dir) + "config.ini"];
  auto config =
      read_config(std::string_view(reinterpret_cast<const char*>(ini.data()), ini.size()));
  if (!config) return std::unexpected(config.error());

  auto library = open_runtime_library(options.runtime_library);
  if (!library) return std::unexpected("ONNX runtime not loaded: " + library.error());
  using GetApiBase = const OrtApiBase* (*)();
  // The one symbol looked up by name; all other runtime calls go through the table it leads to.
  auto get_base = reinterpret_cast<GetApiBase>(runtime_library_symbol(*library, "OrtGetApiBase"));
  if (get_base == nullptr) return std::unexpected(std::string("ONNX runtime: no OrtGetApiBase"));
  const OrtApi* api = get_base()->GetApi(ORT_API_VERSION);
  // GetApi returns null when the loaded runtime is older than the header this was built with.
  if (api == nullptr) {
    return std::unexpected(fmt::format("ONNX runtime {} lacks API version {}",
                                       get_base()->GetVersionString(), ORT_API_VERSION));
  }
  auto engine = std::make_unique<DeepFilterEngine>(Ort(api), *config, options.settings);
  // On failure the engine is destroyed here and releases whatever load() had created so far.
  if (auto e = engine->load(*members)) return std::unexpected(*e);
  return engine;
}

}  // namespace quorvel::studio::focus
