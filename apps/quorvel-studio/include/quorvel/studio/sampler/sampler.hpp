#pragma once
// The sampler's managed state, its eight commands, the published status and the pad light word,
// and the body of the thread "quorvel-sampler" that owns the settings, the twelve pad sounds and
// the output.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorvel/base/channel.hpp"
#include "quorvel/base/clock.hpp"
#include "quorvel/base/reply.hpp"
#include "quorvel/hal/enums.hpp"
#include "quorvel/studio/core/worker_handle.hpp"
#include "quorvel/studio/sampler/config.hpp"
#include "quorvel/studio/sampler/decode.hpp"

namespace quorvel::studio {

using AssignResult = std::expected<void, std::string>;

struct SamplerCmd {
  // A console button that went down (sent by the GoXLR worker for every press).
  struct Button {
    hal::PanelButton button;
  };
  struct Pad {
    std::uint64_t bank = 0;
    std::uint64_t pad = 0;
  };
  struct Bank {
    std::uint64_t bank = 0;
  };
  struct StopAll {};
  struct Assign {
    base::ReplySender<AssignResult> reply;
    std::optional<std::filesystem::path> path;  // absent clears the pad
    std::uint64_t bank = 0;
    std::uint64_t pad = 0;
  };
  struct Output {
    std::optional<std::string> device;  // absent: the default device
  };
  struct Volume {
    float db = 0.0f;
  };
  struct Shutdown {
    base::ReplySender<void> reply;
  };
  std::variant<Button, Pad, Bank, StopAll, Assign, Output, Volume, Shutdown> value;
};

// The pad light mask: written by the sampler thread on every turn, read by the GoXLR worker.
using SamplerLights = std::atomic<std::uint32_t>;

struct PadStatus {
  std::optional<std::string> name;
  std::optional<std::string> path;
  float seconds = 0.0f;
  bool playing = false;
  bool cut = false;
  std::optional<std::string> error;
  bool operator==(const PadStatus&) const = default;
};

struct SamplerStatus {
  std::uint64_t bank = 0;
  std::vector<std::array<PadStatus, sampler_pads>> pads;  // empty until the first publication
  std::string output;
  bool output_open = false;
  float volume_db = 0.0f;
  std::string folder;
  std::optional<std::string> error;
  bool operator==(const SamplerStatus&) const = default;
};

class Sampler : public WorkerHandle<SamplerStatus, SamplerCmd> {
 public:
  static constexpr std::chrono::milliseconds command_wait{50};

  Sampler(std::shared_ptr<Shared> shared, std::shared_ptr<SamplerLights> lights,
          base::Sender<SamplerCmd> sender)
      : WorkerHandle(std::move(shared), std::move(sender)), lights_(std::move(lights)) {}

  const std::shared_ptr<SamplerLights>& lights() const { return lights_; }

 private:
  std::shared_ptr<SamplerLights> lights_;
};

// The light word of a bank and its pads: bit 16 + bank, and bit 19 + p for each pad of that bank
// that has a configured file.
std::uint32_t sampler_lights(const Config& config);

// A pad's row of the status from its configured path and its slot.
PadStatus pad_status(const std::optional<std::filesystem::path>& configured, const PadSlot& slot,
                     bool playing);

// The Sounds folder of a data folder.
std::filesystem::path sounds_folder(const std::filesystem::path& data_dir);

inline constexpr std::chrono::seconds retired_hold{5};
inline constexpr std::chrono::seconds idle_close_after{60};

struct SamplerThreadOptions {
  const base::Clock* clock = nullptr;             // null: the real clock
  std::optional<std::filesystem::path> data_dir;  // absent: app_data_dir()
  const SourceReaderFactory* readers = nullptr;   // null: the system's
  // Where the thread reports, after every turn, how many replaced sounds it still holds (tests).
  std::atomic<std::size_t>* retired_count = nullptr;
};

// The body of "quorvel-sampler". Ends after Shutdown (settings saved, reply sent) or when every
// sender is gone (nothing saved).
void sampler_thread_main(base::Receiver<SamplerCmd> commands,
                         std::shared_ptr<Sampler::Shared> shared,
                         std::shared_ptr<SamplerLights> lights, SamplerThreadOptions options = {});

}  // namespace quorvel::studio
