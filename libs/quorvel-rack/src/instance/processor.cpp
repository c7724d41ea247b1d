// The audio-side half of an instance: block splitting, bus feeding, parameter queues, counters.
#include <algorithm>
#include <cstring>

#include "instance/processor_body.hpp"
#include "quorvel/base/atomic_max.hpp"

namespace quorvel::rack {

using namespace vst3;

namespace detail {

namespace {

// Processors dropped on a foreign thread after their instance ended: a lock-free stack that the
// owner thread takes whole.
std::atomic<ProcessorBody*> retired_list{nullptr};

void push_retired(ProcessorBody* b) {
  ProcessorBody* head = retired_list.load(std::memory_order_relaxed);
  do {
    b->next_retired = head;
  } while (!retired_list.compare_exchange_weak(head, b, std::memory_order_release,
                                               std::memory_order_relaxed));
}

void build_bus_storage(std::size_t count, const std::array<std::size_t, 8>& channels,
                       std::size_t max_block, std::vector<std::vector<float>>& storage,
                       std::vector<std::vector<float*>>& lists,
                       std::vector<AudioBusBuffers>& buffers) {
  storage.resize(count);
  lists.resize(count);
  buffers.resize(count);
  for (std::size_t b = 0; b < count; ++b) {
    storage[b].assign(channels[b] * max_block, 0.0f);
    lists[b].resize(channels[b]);
    for (std::size_t c = 0; c < channels[b]; ++c) lists[b][c] = storage[b].data() + c * max_block;
    buffers[b].numChannels = static_cast<std::int32_t>(channels[b]);
    buffers[b].silenceFlags = 0;
    buffers[b].channelBuffers32 = lists[b].empty() ? nullptr : lists[b].data();
  }
}

}  // namespace

ProcessorBody* orphaned_marker() {
  static ProcessorBody marker;
  return &marker;
}

std::unique_ptr<ProcessorBody> make_body(std::shared_ptr<InstanceCore> core, const BusLayout& buses,
                                         std::size_t max_block, double rate) {
  auto b = std::make_unique<ProcessorBody>();
  b->core = std::move(core);
  b->buses = buses;
  b->max_block = max_block;
  build_bus_storage(buses.in_buses, buses.in_channels, max_block, b->in_storage, b->in_lists,
                    b->in_buffers);
  build_bus_storage(buses.out_buses, buses.out_channels, max_block, b->out_storage, b->out_lists,
                    b->out_buffers);
  b->in_changes = ComPtr<ParameterChanges>::adopt(ParameterChanges::make());
  b->out_changes = ComPtr<ParameterChanges>::adopt(ParameterChanges::make());
  b->created = std::chrono::steady_clock::now();
  ProcessContext& c = b->context;
  std::memset(&c, 0, sizeof c);
  c.state = kPlaying | kSystemTimeValid | kProjectTimeMusicValid | kTempoValid | kTimeSigValid |
            kContTimeValid;
  c.sampleRate = rate;
  c.tempo = 120.0;
  c.timeSigNumerator = 4;
  c.timeSigDenominator = 4;
  return b;
}

void end_body(std::unique_ptr<ProcessorBody> body) {
  if (!body) return;
  if (body->started) {
    InstanceCore& core = *body->core;
    guarded_call(core.fault.get(), PluginCall::processing,
                 [&] { core.processor->setProcessing(false); });
  }
  body->core.reset();
  body->in_lists.clear();
  body->out_lists.clear();
  body->in_buffers.clear();
  body->out_buffers.clear();
  body->in_storage.clear();
  body->out_storage.clear();
  body->in_changes.reset();
  body->out_changes.reset();
  body->to_audio = {};
  body->from_audio = {};
}

}  // namespace detail

void reap_retired_processors() {
  detail::ProcessorBody* list = detail::retired_list.exchange(nullptr, std::memory_order_acquire);
  auto self = std::this_thread::get_id();
  while (list) {
    detail::ProcessorBody* next = list->next_retired;
    if (list->core->owner == self)
      detail::end_body(std::unique_ptr<detail::ProcessorBody>(list));
    else
      detail::push_retired(list);  // belongs to another owner thread
    list = next;
  }
}

PluginProcessor::PluginProcessor(std::unique_ptr<detail::ProcessorBody> body)
    : body_(std::move(body)) {}
PluginProcessor::PluginProcessor(PluginProcessor&&) noexcept = default;
PluginProcessor& PluginProcessor::operator=(PluginProcessor&& o) noexcept {
  if (this != &o) {
    end();
    body_ = std::move(o.body_);
  }
  return *this;
}
PluginProcessor::~PluginProcessor() {
  end();
}

const BusLayout& PluginProcessor::buses() const {
  return body_->buses;
}
std::size_t PluginProcessor::max_block() const {
  return body_->max_block;
}
const std::shared_ptr<ControlCell>& PluginProcessor::control() const {
  return body_->control;
}
std::uint32_t PluginProcessor::latency_samples() const {
  return body_->latency;
}

void PluginProcessor::end() {
  if (!body_) return;
  InstanceCore& core = *body_->core;
  if (std::this_thread::get_id() == core.owner) {
    detail::end_body(std::move(body_));
    return;
  }
  // Not the owner's thread: no plug-in call and no teardown here. Hand the body over.
  detail::ProcessorBody* b = body_.release();
  detail::ProcessorBody* prev = core.retired.exchange(b, std::memory_order_acq_rel);
  if (prev == detail::orphaned_marker()) {
    // The instance is gone: nobody looks at the slot any more.
    core.retired.store(detail::orphaned_marker(), std::memory_order_release);
    detail::push_retired(b);
  } else if (prev) {
    detail::push_retired(prev);
  }
}

namespace {

// Feeds `n` frames of the interleaved `block` (`channels` channels) to the main input bus of `in0`
// channels: a block of two or more channels reaches a mono bus as the mean of its first two, a mono
// block reaches every bus channel, and bus channel c otherwise takes block channel c, or silence
// where the block has none. The other input buses get silence.
void feed_inputs(detail::ProcessorBody& p, const float* block, std::size_t n, std::size_t channels,
                 std::size_t in0) {
  if (in0 > 0) {
    float* const* bus = p.in_lists[0].data();
    if (channels != 1 && in0 == 1) {
      for (std::size_t k = 0; k < n; ++k)
        bus[0][k] = (block[k * channels] + block[k * channels + 1]) * 0.5f;
    } else {
      for (std::size_t c = 0; c < in0; ++c) {
        std::size_t src = channels == 1 ? 0 : c;
        if (src < channels) {
          for (std::size_t k = 0; k < n; ++k) bus[c][k] = block[k * channels + src];
        } else {
          std::fill_n(bus[c], n, 0.0f);
        }
      }
    }
  }
  for (std::size_t b = 1; b < p.buses.in_buses; ++b)
    for (float* ch : p.in_lists[b]) std::fill_n(ch, n, 0.0f);
}

// Queued parameter values become points at offset 0; the newest value wins in a full queue. The
// plug-in's changes of the last block are let go.
void take_queued_parameters(detail::ProcessorBody& p) {
  while (auto e = p.to_audio.pop()) {
    if (ParamValueQueue* q = p.in_changes->queue_for(e->id, nullptr)) q->put_latest(0, e->value);
  }
  p.out_changes->clear();
}

// The call's description of a block of `n` frames: its transport (sample position, system time
// since the processor was made, musical position at the fixed tempo), the buses with their
// silence flags cleared, and the parameter changes.
ProcessData block_data(detail::ProcessorBody& p, std::size_t n) {
  p.context.projectTimeSamples = static_cast<std::int64_t>(p.total);
  p.context.continousTimeSamples = static_cast<std::int64_t>(p.total);
  auto since = std::chrono::steady_clock::now() - p.created;
  p.context.systemTime =
      since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  p.context.projectTimeMusic =
      static_cast<double>(p.total) / p.context.sampleRate * p.context.tempo / 60.0;
  for (auto& ob : p.out_buffers) ob.silenceFlags = 0;

  ProcessData d{};
  d.processMode = kRealtime;
  d.symbolicSampleSize = kSample32;
  d.numSamples = static_cast<std::int32_t>(n);
  d.numInputs = static_cast<std::int32_t>(p.buses.in_buses);
  d.numOutputs = static_cast<std::int32_t>(p.buses.out_buses);
  d.inputs = p.in_buffers.empty() ? nullptr : p.in_buffers.data();
  d.outputs = p.out_buffers.data();
  d.inputParameterChanges = p.in_changes.get();
  d.outputParameterChanges = p.out_changes.get();
  d.inputEvents = nullptr;
  d.outputEvents = nullptr;
  d.processContext = &p.context;
  return d;
}

// The last value of every parameter the plug-in changed in the block goes to the owner.
void publish_parameter_changes(detail::ProcessorBody& p) {
  for (std::int32_t i = 0; i < p.out_changes->getParameterCount(); ++i) {
    ParamValueQueue* q = p.out_changes->queue_at(i);
    if (q->getPointCount() >= 1)
      p.from_audio.push(ParamEntry{q->getParameterId(), q->last_value()});
  }
}

// Writes the main output bus of `out0` channels back into the block: a mono bus to every block
// channel, else bus channel i to block channel i, and silence where the bus has none.
void copy_outputs(detail::ProcessorBody& p, float* block, std::size_t n, std::size_t channels,
                  std::size_t out0) {
  float* const* out = p.out_lists[0].data();
  for (std::size_t i = 0; i < channels; ++i) {
    std::size_t src = out0 == 1 ? 0 : i;
    if (src < out0) {
      for (std::size_t k = 0; k < n; ++k) block[k * channels + i] = out[src][k];
    } else {
      for (std::size_t k = 0; k < n; ++k) block[k * channels + i] = 0.0f;
    }
  }
}

// Counts a processed block of `frames` frames that took `ns` nanoseconds.
void count_block(ProcessStats& stats, std::uint64_t frames, std::uint64_t ns) {
  stats.blocks.fetch_add(1, std::memory_order_relaxed);
  stats.frames.fetch_add(frames, std::memory_order_relaxed);
  stats.total_ns.fetch_add(ns, std::memory_order_relaxed);
  base::raise_max(stats.max_ns, ns);
}

}  // namespace

void PluginProcessor::process(std::span<float> samples, std::size_t channels) {
  if (!body_ || channels == 0) return;
  detail::ProcessorBody& p = *body_;
  if (p.control->bypass.load(std::memory_order_relaxed) != 0) return;
  InstanceCore& core = *p.core;
  PluginFault& fault = *core.fault;
  if (fault.stops_audio()) return;
  if (!p.started) {
    p.started = true;
    guarded_call(&fault, PluginCall::processing, [&] { core.processor->setProcessing(true); });
    if (fault.stops_audio()) return;
  }
  std::size_t frames = samples.size() / channels;
  if (frames == 0) return;
  const std::size_t in0 = p.buses.in_buses > 0 ? p.buses.in_channels[0] : 0;
  const std::size_t out0 = p.buses.out_channels[0];
  float* data = samples.data();

  for (std::size_t start = 0; start < frames;) {
    std::size_t n = std::min(frames - start, p.max_block);
    float* block = data + start * channels;
    auto t0 = std::chrono::steady_clock::now();

    feed_inputs(p, block, n, channels, in0);
    take_queued_parameters(p);
    ProcessData d = block_data(p, n);

    core.handler->enter_processing();
    std::optional<tresult> called =
        guarded_call(&fault, PluginCall::process, [&] { return core.processor->process(&d); });
    core.handler->leave_processing();
    p.total += n;
    if (!called) {
      // The plug-in threw: it is not called again, this block and the rest pass dry.
      core.stats.errors.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const tresult r = *called;

    if (r != kResultOk) {
      // The block passes dry. Its parameter values stay queued for the next block, so a failed
      // call does not lose them.
      core.stats.errors.fetch_add(1, std::memory_order_relaxed);
      start += n;
      continue;
    }
    p.in_changes->clear();

    publish_parameter_changes(p);
    copy_outputs(p, block, n, channels, out0);
    auto ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count());
    count_block(core.stats, n, ns);
    start += n;
  }
}

}  // namespace quorvel::rack
