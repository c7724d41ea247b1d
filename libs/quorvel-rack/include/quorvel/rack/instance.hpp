#pragma once
// An instantiated plug-in class (owner-thread half) and its audio-side processor.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorvel/rack/com.hpp"
#include "quorvel/rack/module.hpp"
#include "quorvel/rack/param_ring.hpp"
#include "quorvel/rack/plugin_guard.hpp"
#include "quorvel/rack/rack_error.hpp"
#include "quorvel/rack/vst3.hpp"

namespace quorvel::rack {

struct ParamInfo {
  std::string title;
  std::string units;
  double default_normalized = 0.0;
  std::uint32_t id = 0;
  std::int32_t step_count = 0;
  std::int32_t flags = 0;
  friend bool operator==(const ParamInfo&, const ParamInfo&) = default;
};

struct BusLayout {
  std::array<std::size_t, 8> in_channels{};
  std::array<std::size_t, 8> out_channels{};
  std::size_t main_in = 0;
  std::size_t main_out = 1;
  std::size_t in_buses = 0;
  std::size_t out_buses = 1;
  friend bool operator==(const BusLayout&, const BusLayout&) = default;
};

struct ProcessStats {
  std::atomic<std::uint64_t> blocks{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> max_ns{0};
  std::atomic<std::uint64_t> total_ns{0};
  std::atomic<std::uint64_t> frames{0};
};

// The switches of one processor that its owner shares: written by the owner (or the session),
// read by the processor at the start of every block.
struct ControlCell {
  std::atomic<std::uint8_t> bypass{0};  // non-zero: blocks pass through unchanged
};

namespace detail {
struct ProcessorBody;
}

// What the instance shares with its processor. Its end (the destructor) tears the plug-in down.
// Every call into the plug-in, from either half and from the teardown, goes through the guard
// (plugin_guard.hpp) with the core's fault cell.
class InstanceCore {
 public:
  InstanceCore() = default;
  ~InstanceCore();
  InstanceCore(const InstanceCore&) = delete;
  InstanceCore& operator=(const InstanceCore&) = delete;

  ComPtr<vst3::IConnectionPoint> component_point;
  ComPtr<vst3::IConnectionPoint> controller_point;
  ComPtr<vst3::IEditController> controller;
  ProcessStats stats;
  ComPtr<vst3::IAudioProcessor> processor;
  ComPtr<vst3::IComponent> component;
  ComPtr<ComponentHandler> handler;
  ComPtr<HostApplication> host;
  std::shared_ptr<PluginModule> module;
  std::atomic<bool> active{false};
  bool separate_controller = false;
  // The plug-in's first fault; it outlives the core, so the owner can tell it after a teardown.
  std::shared_ptr<PluginFault> fault = std::make_shared<PluginFault>();

  // The thread that owns the instance: plug-in teardown runs only there.
  std::thread::id owner;
  // A processor dropped on another thread waits here for the owner to end it.
  std::atomic<detail::ProcessorBody*> retired{nullptr};
};

// The audio-side half: owned by the thread that runs it. Dropping it on a thread other than the
// instance's owner does not call into the plug-in there: the owner ends it later (see
// reap_retired_processors).
class PluginProcessor {
 public:
  PluginProcessor(PluginProcessor&&) noexcept;
  PluginProcessor& operator=(PluginProcessor&&) noexcept;
  ~PluginProcessor();

  // Interleaved 32-bit float samples, processed in place. Once the plug-in has failed in its
  // processing (a call that threw), the samples pass unchanged and the plug-in is not called.
  void process(std::span<float> samples, std::size_t channels);

  const BusLayout& buses() const;
  std::size_t max_block() const;
  // The control cell made with the processor (bypass off).
  const std::shared_ptr<ControlCell>& control() const;
  // The latency the plug-in's audio processor reported right after activation, in samples.
  std::uint32_t latency_samples() const;

 private:
  friend class PluginInstance;
  explicit PluginProcessor(std::unique_ptr<detail::ProcessorBody> body);
  void end();
  std::unique_ptr<detail::ProcessorBody> body_;
};

// Ends, on the calling thread, the processors that were dropped on other threads and whose
// instances (owned by this thread) are already gone. The owner thread calls it regularly.
void reap_retired_processors();

// The state blob: "QVLSTAT1", component length and bytes, controller length and bytes.
std::vector<std::uint8_t> encode_state_blob(std::span<const std::uint8_t> component,
                                            std::span<const std::uint8_t> controller);
struct StateBlobParts {
  std::span<const std::uint8_t> component;
  std::span<const std::uint8_t> controller;
};
std::optional<StateBlobParts> parse_state_blob(std::span<const std::uint8_t> blob);

class PluginInstance {
 public:
  // host_name is what the plug-in is told the host is called (the product name).
  static std::expected<PluginInstance, RackError> create(std::shared_ptr<PluginModule> module,
                                                         std::string_view cid,
                                                         std::string_view host_name);

  PluginInstance(PluginInstance&&) noexcept = default;
  PluginInstance& operator=(PluginInstance&&) noexcept;
  ~PluginInstance();

  const ClassInfo& class_info() const { return class_; }
  const std::vector<ParamInfo>& params() const { return params_; }
  const BusLayout& buses() const { return buses_; }
  const ProcessStats& stats() const { return core_->stats; }
  bool active() const { return core_->active.load(); }
  bool has_controller() const { return static_cast<bool>(core_->controller); }
  // The plug-in's first fault (shared with the core; it stays readable after the instance ends).
  const std::shared_ptr<PluginFault>& fault() const { return core_->fault; }
  const std::shared_ptr<InstanceCore>& core() const { return core_; }
  const std::vector<ParamEntry>& pending() const { return pending_; }

  std::optional<std::string> param_text(std::uint32_t id, double value) const;
  std::expected<std::vector<std::uint8_t>, RackError> save_state();
  // True when a controller exists and accepted the component state.
  std::expected<bool, RackError> restore_state(std::span<const std::uint8_t> blob);

  std::expected<PluginProcessor, RackError> activate(double rate, std::size_t max_block);
  void deactivate(PluginProcessor processor);
  bool set_param(std::uint32_t id, double value);

  struct Edits {
    std::vector<ParamEdit> edits;
    std::uint32_t restart_flags = 0;
  };
  Edits take_edits();

 private:
  PluginInstance() = default;
  static std::expected<BusLayout, RackError> negotiate_buses(InstanceCore& core);
  static std::vector<ParamInfo> parameters(InstanceCore& core);
  void reap_own();
  void put_pending(std::uint32_t id, double value);

  std::shared_ptr<InstanceCore> core_;
  ClassInfo class_;
  std::vector<ParamInfo> params_;
  std::vector<ParamEntry> pending_;
  BusLayout buses_;
  ParamRing::Producer to_audio_;
  ParamRing::Consumer from_audio_;
};

}  // namespace quorvel::rack
