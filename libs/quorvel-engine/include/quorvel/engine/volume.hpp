#pragma once
// Follows one render endpoint's master volume and mute as a single linear gain, read every 50 ms
// by a small detached thread ("quorvel-volume").
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "quorvel/base/clock.hpp"
#include "quorvel/engine/duplex_shared.hpp"
#include "quorvel/engine/error.hpp"

namespace quorvel::engine {

// One reading: muted → 0; a failed mute read counts as not muted; a failed volume read → 1; a
// level at or below -96 dB → 0; otherwise 10^(dB / 20) in 32-bit float.
float volume_gain(std::optional<bool> muted, std::optional<float> level_db);

class VolumeFollower {
 public:
  // Starts the thread and waits for its first reading (stored before the handle is returned).
  // A thread that does not answer within `deadline` (a driver that hangs while the endpoint is
  // opened) fails the start with ThreadGone and is left to end by itself.
  static std::expected<VolumeFollower, EngineError> start(
      std::string_view endpoint_id, base::Duration deadline = std::chrono::seconds(10));

  VolumeFollower(VolumeFollower&&) noexcept = default;
  VolumeFollower& operator=(VolumeFollower&& other) noexcept;
  VolumeFollower(const VolumeFollower&) = delete;
  VolumeFollower& operator=(const VolumeFollower&) = delete;
  // Sets the stop flag; does not wait for the thread.
  ~VolumeFollower();

  // The endpoint's current linear gain (one atomic load).
  float level() const { return level_->load(); }
  std::shared_ptr<AtomicF32> shared_level() const { return level_; }

 private:
  VolumeFollower() = default;
  std::shared_ptr<AtomicF32> level_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

}  // namespace quorvel::engine
