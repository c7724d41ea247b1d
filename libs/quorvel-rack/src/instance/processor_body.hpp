#pragma once
// The processor's state, kept apart from the handle so that a processor dropped on an audio thread
// can be handed back whole to the instance's owner thread.
#include <chrono>
#include <memory>
#include <vector>

#include "quorvel/rack/instance.hpp"

namespace quorvel::rack::detail {

struct ProcessorBody {
  std::shared_ptr<InstanceCore> core;
  BusLayout buses;
  std::size_t max_block = 0;
  std::vector<std::vector<float>> in_storage, out_storage;  // per bus: channels × max_block
  std::vector<std::vector<float*>> in_lists, out_lists;
  std::vector<vst3::AudioBusBuffers> in_buffers, out_buffers;
  ComPtr<ParameterChanges> in_changes, out_changes;
  ParamRing::Consumer to_audio;
  ParamRing::Producer from_audio;
  vst3::ProcessContext context{};
  std::shared_ptr<ControlCell> control = std::make_shared<ControlCell>();
  std::uint32_t latency = 0;
  std::uint64_t total = 0;
  bool started = false;
  std::chrono::steady_clock::time_point created;
  ProcessorBody* next_retired = nullptr;
};

std::unique_ptr<ProcessorBody> make_body(std::shared_ptr<InstanceCore> core, const BusLayout& buses,
                                         std::size_t max_block, double rate);
// Ends a processor on the calling thread (the owner's): processing off, core let go, buffers freed.
void end_body(std::unique_ptr<ProcessorBody> body);
// Stored in a core's retire slot once its instance is gone.
ProcessorBody* orphaned_marker();

}  // namespace quorvel::rack::detail
