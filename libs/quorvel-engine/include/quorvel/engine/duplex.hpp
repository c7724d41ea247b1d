#pragma once
// The duplex voice path: one call opens every stream of a run (the voice input and output, up to
// eight capture sources, the optional monitor and listen outputs) and wires them together through
// rings; the render callbacks do all the processing. Dropping the handle stops everything.
//
// The voice input and output are two WASAPI streams, or the two sides of the one ASIO stream, whose
// route may add second outputs (fed from a ring by the voice render callback) and metered inputs.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "quorvel/engine/asio_stream.hpp"
#include "quorvel/engine/duplex_shared.hpp"
#include "quorvel/engine/error.hpp"
#include "quorvel/engine/wasapi.hpp"

namespace quorvel::engine {

// One capture source of the voice path.
struct DuplexSource {
  // Plays on ASIO second outputs 2p and 2p + 1 instead of being mixed; kept only when the route has
  // those outputs (never over WASAPI).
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

// WASAPI, or the ASIO route.
using DuplexBackend = std::variant<WasapiBackend, AsioRoute>;

// The voice input or output of a run: a WASAPI stream, or one side of the ASIO stream.
class VoiceStream {
 public:
  explicit VoiceStream(WasapiStream stream) : stream_(std::move(stream)) {}
  explicit VoiceStream(AsioStreamHandle stream) : stream_(std::move(stream)) {}

  const StreamInfo& info() const {
    return std::visit([](const auto& s) -> const StreamInfo& { return s.info(); }, stream_);
  }
  StreamStats& stats() const {
    return std::visit([](const auto& s) -> StreamStats& { return s.stats(); }, stream_);
  }
  std::shared_ptr<StreamStats> shared_stats() const {
    return std::visit([](const auto& s) { return s.shared_stats(); }, stream_);
  }
  bool running() const {
    return std::visit([](const auto& s) { return s.running(); }, stream_);
  }
  bool is_asio() const { return std::holds_alternative<AsioStreamHandle>(stream_); }

 private:
  std::variant<WasapiStream, AsioStreamHandle> stream_;
};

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
  // output. With ASIO, dropping the input side stops the stream and dropping the output side waits
  // for its thread.
  ~Duplex();

  const std::shared_ptr<DuplexShared>& shared() const { return shared_; }
  const VoiceStream& input() const { return *input_; }
  const VoiceStream& output() const { return *output_; }
  const std::vector<WasapiStream>& sources() const { return sources_; }
  const WasapiStream* monitor() const { return monitor_ ? &*monitor_ : nullptr; }
  const WasapiStream* listen() const { return listen_ ? &*listen_ : nullptr; }
  // The voice output's sample rate.
  std::uint32_t rate() const { return output_->info().rate; }
  // How many frames (at the voice output's rate) a sample spends in the path's buffers between the
  // microphone and the voice output, from what the open streams report:
  // - WASAPI: the voice ring's target fill, which counts the capture period (a packet reaches the
  //   ring a period after its first sample), and the part of the render buffer queued ahead of
  //   each block the render callback writes (the buffer less one period);
  // - ASIO: the input and output latencies the driver reports (its converters and safety
  //   buffers; one buffer switch moves a block in and out), and what the ring keeps beyond the
  //   block of one switch (its target less one period).
  // The hooks' own delays (the noise suppression, plug-ins) are not in it.
  std::uint64_t latency_frames() const;

 private:
  Duplex() = default;
  void stop();

  std::shared_ptr<DuplexShared> shared_;
  std::optional<VoiceStream> input_;
  std::optional<VoiceStream> output_;
  std::vector<WasapiStream> sources_;
  std::optional<WasapiStream> monitor_;
  std::optional<WasapiStream> listen_;
};

}  // namespace quorvel::engine
