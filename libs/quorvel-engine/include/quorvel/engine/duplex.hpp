#pragma once
// The duplex voice path: one call opens every stream of a run (the voice input and output, up to
// eight capture sources, the optional monitor and listen outputs) and wires them together through
// rings; the render callbacks do all the processing. Dropping the handle stops everything.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "quorvel/engine/duplex_shared.hpp"
#include "quorvel/engine/error.hpp"
#include "quorvel/engine/wasapi.hpp"

namespace quorvel::engine {

// One capture source of the voice path.
struct DuplexSource {
  // Plays on ASIO second outputs 2p and 2p + 1 instead of being mixed (never kept over WASAPI).
  std::optional<std::size_t> own_pair;
  StreamConfig stream;
  std::optional<ProcessHook> hook;
  bool to_mic = false;
};

// The WASAPI variant of the backend: the voice input (capture) and voice output (render).
struct WasapiBackend {
  StreamConfig input;
  StreamConfig output;
};

using DuplexBackend = std::variant<WasapiBackend>;

class Duplex {
 public:
  static std::expected<Duplex, EngineError> start(DuplexBackend backend, float voice_gain_db,
                                                  bool muted, std::optional<ProcessHook> voice_hook,
                                                  std::vector<DuplexSource> sources,
                                                  std::optional<StreamConfig> monitor,
                                                  std::optional<StreamConfig> listen,
                                                  StreamWaits waits = {});

  Duplex(Duplex&&) noexcept = default;
  Duplex& operator=(Duplex&& other) noexcept;
  Duplex(const Duplex&) = delete;
  Duplex& operator=(const Duplex&) = delete;
  // Stops the voice input, the voice output, the monitor, the sources in order, then the listen
  // output.
  ~Duplex();

  const std::shared_ptr<DuplexShared>& shared() const { return shared_; }
  const WasapiStream& input() const { return *input_; }
  const WasapiStream& output() const { return *output_; }
  const std::vector<WasapiStream>& sources() const { return sources_; }
  const WasapiStream* monitor() const { return monitor_ ? &*monitor_ : nullptr; }
  const WasapiStream* listen() const { return listen_ ? &*listen_ : nullptr; }
  // The voice output's sample rate.
  std::uint32_t rate() const { return output_->info().rate; }

 private:
  Duplex() = default;
  void stop();

  std::shared_ptr<DuplexShared> shared_;
  std::optional<WasapiStream> input_;
  std::optional<WasapiStream> output_;
  std::vector<WasapiStream> sources_;
  std::optional<WasapiStream> monitor_;
  std::optional<WasapiStream> listen_;
};

}  // namespace quorvel::engine
