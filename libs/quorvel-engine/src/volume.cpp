/*
 * Follows the volume of an audio endpoint as a linear gain. start() spawns a detached thread that
 * opens the endpoint, reports success or failure once, then polls mute and level into a shared
 * atomic until the stop flag is set. The thread and the follower share only the level and the
 * flag, both reference counted, so either may outlive the other.
 */
#include "quorvel/engine/volume.hpp"

#include <fmt/format.h>

#include <cmath>
#include <thread>

#include "native/device_seam.hpp"
#include "native/endpoint_ops.hpp"
#include "native/seam_util.hpp"
#include "quorvel/base/reply.hpp"
#include "quorvel/base/thread.hpp"

// GCC 12 reports the error member of an empty std::expected<void, EngineError> as maybe
// uninitialised when it is moved into the reply under -fsanitize; it is never read there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace quorvel::engine {

using namespace native;

// Mute wins over the level. An unknown mute state counts as not muted and an unknown level as full
// gain, so a failed query does not silence anything. Example: -20 dB gives 0.1.
float volume_gain(std::optional<bool> muted, std::optional<float> level_db) {
  if (muted.value_or(false)) return 0.0f;
  if (!level_db) return 1.0f;
  if (*level_db <= -96.0f) return 0.0f;
  return std::pow(10.0f, *level_db / 20.0f);
}

namespace {

float read_gain(EndpointVolume& volume) {
  bool muted = false;
  std::optional<bool> mute;
  if (succeeded(volume.get_mute(muted))) mute = muted;
  float db = 0.0f;
  std::optional<float> level;
  if (succeeded(volume.get_master_volume_level(db))) level = db;
  return volume_gain(mute, level);
}

struct FollowerRecord {
  base::ReplySender<std::expected<void, EngineError>> reply;
  std::string id;
  std::shared_ptr<AtomicF32> level;
  std::shared_ptr<std::atomic<bool>> stop;
};

void volume_follower_thread(FollowerRecord rec) {
  DeviceSystem& system = device_system();
  ComApartment apartment(system);
  // Declared after the apartment so that it is released first, while COM is still initialised.
  std::unique_ptr<EndpointVolume> volume;
  {
    auto device = open_device(system, rec.id);
    if (!device) {
      (void)rec.reply.send(std::unexpected(device.error()));
      return;
    }
    HResult hr = (*device)->activate_endpoint_volume(volume);
    if (failed(hr) || !volume) {
      OsError error = os_error(system, failed(hr) ? hr : 0);
      (void)rec.reply.send(std::unexpected(
          EngineError::not_found(fmt::format("{}: {}", rec.id, os_error_text(error)))));
      return;
    }
  }
  // Stored before the reply, so the level is already the real one when start() returns.
  rec.level->store(read_gain(*volume));
  (void)rec.reply.send({});
  while (!rec.stop->load(std::memory_order_acquire)) {
    // A stop request is noticed after this sleep at the latest, plus one reading of the volume.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rec.level->store(read_gain(*volume));
  }
}

}  // namespace

std::expected<VolumeFollower, EngineError> VolumeFollower::start(std::string_view endpoint_id,
                                                                 base::Duration deadline) {
  VolumeFollower follower;
  follower.level_ = std::make_shared<AtomicF32>(1.0f);
  follower.stop_ = std::make_shared<std::atomic<bool>>(false);
  auto [reply, answer] = base::make_reply<std::expected<void, EngineError>>();
  FollowerRecord rec{std::move(reply), std::string(endpoint_id), follower.level_, follower.stop_};
  auto thread = base::spawn_thread("quorvel-volume", [rec = std::move(rec)]() mutable {
    volume_follower_thread(std::move(rec));
  });
  if (!thread) return std::unexpected(EngineError::thread_gone());
  thread->detach();
  auto result = answer.wait_for(deadline);
  if (!result) {
    // The thread may still be opening the device; the flag makes it leave once it gets to the
    // loop, where it would otherwise poll on with no owner.
    follower.stop_->store(true, std::memory_order_release);
    return std::unexpected(EngineError::thread_gone());
  }
  if (!*result) return std::unexpected(result->error());
  return follower;
}

VolumeFollower& VolumeFollower::operator=(VolumeFollower&& other) noexcept {
  if (this != &other) {
    if (stop_) stop_->store(true, std::memory_order_release);
    level_ = std::move(other.level_);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

// Only signals and does not wait, so destruction never blocks on the polling thread.
VolumeFollower::~VolumeFollower() {
  if (stop_) stop_->store(true, std::memory_order_release);
}

}  // namespace quorvel::engine
