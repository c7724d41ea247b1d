// Creating plug-in instances, their buses and parameters, state blobs and teardown.
#include "quorvel/rack/instance.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "instance/processor_body.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/rack/text.hpp"
#include "quorvel/rack/vst2_adapter.hpp"

namespace quorvel::rack {

using namespace vst3;

namespace {

constexpr std::string_view log_target = "quorvel_rack::instance";
// Eight characters, and the layout depends on it: parse_state_blob compares 8 bytes and reads the
// first length at offset 8, so a magic of another length would shift both.
constexpr std::string_view blob_magic = "QVLSTAT1";

// An arrangement is a bit mask with one bit per speaker, so the bit count is the channel count:
// 0b11 gives 2 and 0 gives 0. The result is capped at 32.
std::size_t channel_count(SpeakerArrangement arr) {
  return std::min<std::size_t>(static_cast<std::size_t>(std::popcount(arr)), 32);
}

// Low byte first whatever the machine's own byte order: 0x01020304 is stored as 04 03 02 01.
// get_u32 reads the same order back.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The plug-in calls of one piece of work, each through the guard with the instance's fault cell:
// a call that threw counts as failed (kInternalError, or the given fallback).
class Calls {
 public:
  explicit Calls(PluginFault* fault) : fault_(fault) {}

  template <class F>
  tresult result(PluginCall call, F&& f) {
    return value(call, kInternalError, std::forward<F>(f));
  }
  template <class R, class F>
  R value(PluginCall call, R fallback, F&& f) {
    auto r = guarded_call(fault_, call, std::forward<F>(f));
    // Overwritten by each call, so text() speaks of the latest one alone. A caller that wants the
    // cause in its message must build the text before it makes another call.
    threw_ = !r;
    return r ? std::move(*r) : std::move(fallback);
  }
  template <class F>
  void run(PluginCall call, F&& f) {
    threw_ = !guarded_call(fault_, call, std::forward<F>(f));
  }
  // Lets go of a plug-in interface; a release that throws is the plug-in's fault.
  template <class T>
  void release(ComPtr<T>& p) {
    threw_ = !p.reset();
    if (threw_ && fault_ != nullptr) fault_->note(PluginCall::release);
  }
  // A failure's text: when the last call threw, that is its cause.
  std::string text(std::string_view message) const {
    return threw_ ? fmt::format("{}: it threw an exception", message) : std::string(message);
  }

 private:
  PluginFault* fault_;
  bool threw_ = false;
};

// The caller must have checked that four bytes can be read. The bytes are widened before the shift
// because a plain int could not hold a top byte of 0x80 or more shifted by 24.
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The class `cid` of the module, when it is an audio effect or instrument.
std::expected<ClassInfo, RackError> find_audio_class(PluginModule& module, std::string_view cid) {
  std::vector<ClassInfo> classes = module.classes();
  auto it = std::find_if(classes.begin(), classes.end(),
                         [&](const ClassInfo& c) { return c.cid == cid; });
  if (it == classes.end())
    return std::unexpected(RackError::plugin(fmt::format("class {} not found", cid)));
  ClassInfo info = *it;
  // A class that exists but is of another kind is reported as unsupported, apart from the "not
  // found" above, so a caller can tell a wrong id from a class this host does not take.
  if (info.category != "Audio Module Class")
    return std::unexpected(
        RackError::unsupported(fmt::format("{} is a {}", info.name, info.category)));
  return info;
}

// The edit controller of a component, and whether it is a separate object joined to the
// component through connection points.
struct ControllerParts {
  ComPtr<IEditController> controller;
  bool separate = false;
  // Set together or not at all: they stay null when the component is its own controller or when
  // either side offers no connection point, and the teardown then has nothing to disconnect.
  ComPtr<IConnectionPoint> component_point, controller_point;
};

// The component's own controller, else the separate controller class it names, made and
// initialised (a controller that fails to initialise is left out with a warning).
ControllerParts find_controller(Calls& calls, ComPtr<IComponent>& component,
                                IPluginFactory* factory, IHostApplication* host,
                                const std::string& plugin_name) {
  ControllerParts parts;
  // When one object plays both parts, `separate` stays false. It was already initialised as the
  // component, so it must not be initialised or terminated a second time, nor have its state saved
  // twice.
  parts.controller = component.query<IEditController>(IEditController_iid);
  if (parts.controller) return parts;
  char controller_cid[16] = {};
  if (calls.result(PluginCall::create,
                   [&] { return component->getControllerClassId(controller_cid); }) != kResultOk)
    return parts;
  // From here a failure returns empty parts rather than an error: an instance can exist without a
  // controller, with no parameter list and no parameter texts. A call that threw is still noted in
  // the fault cell, and create() refuses the instance for that.
  ComPtr<IEditController> made;
  tresult cr = calls.result(PluginCall::create, [&] {
    return factory->createInstance(controller_cid, IEditController_iid.data(), made.put());
  });
  if (cr != kResultOk || !made) return parts;
  if (calls.result(PluginCall::create, [&] { return made->initialize(host); }) != kResultOk) {
    base::log::warn(log_target, "{}: controller initialize failed", plugin_name);
    return parts;
  }
  parts.controller = std::move(made);
  parts.separate = true;
  auto a = component.query<IConnectionPoint>(IConnectionPoint_iid);
  auto b = parts.controller.query<IConnectionPoint>(IConnectionPoint_iid);
  if (a && b) {
    // Both directions are joined, since each side sends its messages to the point it was given.
    // The points are kept afterwards so that the core's destructor can undo the connection.
    calls.run(PluginCall::create, [&] {
      a->connect(b.get());
      b->connect(a.get());
    });
    parts.component_point = std::move(a);
    parts.controller_point = std::move(b);
  }
  return parts;
}

// The controller learns the host's component handler and the component's present state.
void hand_state_to_controller(InstanceCore& core) {
  if (!core.controller) return;
  Calls calls(core.fault.get());
  // The handler goes in before the state, so a controller that reports something while it takes
  // the state already has somewhere to report to.
  calls.run(PluginCall::create, [&] { core.controller->setComponentHandler(core.handler.get()); });
  auto stream = ComPtr<MemoryStream>::adopt(MemoryStream::make());
  if (calls.result(PluginCall::state, [&] { return core.component->getState(stream.get()); }) ==
      kResultOk) {
    // getState left the position behind the last byte written; without the rewind the controller
    // would read an empty state.
    stream->rewind();
    calls.run(PluginCall::state, [&] { core.controller->setComponentState(stream.get()); });
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// State blob

std::vector<std::uint8_t> encode_state_blob(std::span<const std::uint8_t> component,
                                            std::span<const std::uint8_t> controller) {
  // Layout: magic (8), component length (4), component, controller length (4), controller. Five
  // component bytes and two controller bytes make 8 + 4 + 5 + 4 + 2 = 23. An empty part still
  // writes its length, so the smallest blob is 16 bytes.
  std::vector<std::uint8_t> out(blob_magic.begin(), blob_magic.end());
  put_u32(out, static_cast<std::uint32_t>(component.size()));
  out.insert(out.end(), component.begin(), component.end());
  put_u32(out, static_cast<std::uint32_t>(controller.size()));
  out.insert(out.end(), controller.begin(), controller.end());
  return out;
}

std::optional<StateBlobParts> parse_state_blob(std::span<const std::uint8_t> blob) {
  // Twelve bytes are the magic and the first length. The size is tested first, so memcmp and the
  // length read below stay inside the blob.
  if (blob.size() < 12 || std::memcmp(blob.data(), blob_magic.data(), 8) != 0) return std::nullopt;
  // Held in 64 bits so that the sums below cannot wrap, even for a stored length of 0xFFFFFFFF.
  // The 16 in the next test covers both length fields and the magic, which makes the second length
  // readable: with c = 5 it sits at offset 17.
  std::uint64_t c = get_u32(blob.data() + 8);
  if (blob.size() < 16 + c) return std::nullopt;
  std::uint64_t k = get_u32(blob.data() + 12 + c);
  if (blob.size() < 16 + c + k) return std::nullopt;
  // The parts are views into `blob`, not copies, and are valid as long as its bytes are. With c =
  // 5 the controller part starts at offset 21. Bytes beyond the second part are ignored.
  return StateBlobParts{blob.subspan(12, c), blob.subspan(16 + c, k)};
}

// ---------------------------------------------------------------------------------------------
// Core teardown

// Every step runs whatever the plug-in did in the one before: a step that throws is noted in the
// fault cell and the teardown goes on, so the plug-in's resources still go and nothing leaves the
// destructor.
InstanceCore::~InstanceCore() {
  Calls calls(fault.get());
  // The exchange lets one caller alone see true: after PluginInstance::deactivate has cleared the
  // flag, the component is not deactivated again here.
  if (active.exchange(false) && component)
    calls.run(PluginCall::deactivate, [&] { component->setActive(false); });
  // The two sides are parted while both are still initialised, in separate guarded calls so that a
  // throw from one does not keep the other connected.
  if (component_point && controller_point) {
    calls.run(PluginCall::terminate, [&] { component_point->disconnect(controller_point.get()); });
    calls.run(PluginCall::terminate, [&] { controller_point->disconnect(component_point.get()); });
  }
  if (controller) {
    // The handler is taken back before the core lets go of it below. A controller that is the
    // component itself gets its terminate() through the component, hence the test on the next
    // line.
    calls.run(PluginCall::terminate, [&] { controller->setComponentHandler(nullptr); });
    if (separate_controller) calls.run(PluginCall::terminate, [&] { controller->terminate(); });
  }
  if (component) calls.run(PluginCall::terminate, [&] { component->terminate(); });
  // The plug-in's interfaces go before the host objects they may still call, and the library goes
  // last: the code that runs in these releases lives in it, and unloading it earlier would leave
  // them calling into unmapped memory.
  calls.release(component_point);
  calls.release(controller_point);
  calls.release(controller);
  calls.release(processor);
  calls.release(component);
  handler.reset();
  host.reset();
  // The library may run its exit code as it goes (module.cpp guards that).
  module.reset();
}

// ---------------------------------------------------------------------------------------------
// Creation

std::expected<PluginInstance, RackError> PluginInstance::create(
    std::shared_ptr<PluginModule> module, std::string_view cid, std::string_view host_name) {
  reap_retired_processors();
  auto found = find_audio_class(*module, cid);
  if (!found) return std::unexpected(found.error());
  ClassInfo info = std::move(*found);
  auto class_id = parse_cid_hex(info.cid);  // made by cid_hex: always converts
  if (!class_id) return std::unexpected(RackError::plugin(fmt::format("class {} not found", cid)));

  auto host = ComPtr<HostApplication>::adopt(HostApplication::make(std::string(host_name)));
  auto handler = ComPtr<ComponentHandler>::adopt(ComponentHandler::make());
  IPluginFactory* factory = module->factory();
  auto fault = std::make_shared<PluginFault>();
  Calls calls(fault.get());

  // Declared after the host objects, with the module held by the parameter: on an early return the
  // component is released first and the library let go last, the same order as in the core's
  // destructor.
  ComPtr<IComponent> component;
  tresult r = calls.result(PluginCall::create, [&] {
    return factory->createInstance(reinterpret_cast<const char*>(class_id->data()),
                                   IComponent_iid.data(), component.put());
  });
  // The pointer is tested as well as the result, since a factory can report success and write
  // nothing.
  if (r != kResultOk || !component) {
    return std::unexpected(
        RackError::plugin(calls.text(fmt::format("createInstance failed ({})", r))));
  }
  // An effect behind our VST2 adapter notes its faults in this instance's cell too.
  if (auto adapted = component.query<Vst2Plugin>(Vst2Plugin::host_iid)) adapted->share_fault(fault);
  if (calls.result(PluginCall::create, [&] {
        return component->initialize(static_cast<IHostApplication*>(host.get()));
      }) != kResultOk)
    return std::unexpected(RackError::plugin(calls.text("component initialize failed")));
  auto processor = component.query<IAudioProcessor>(IAudioProcessor_iid);
  if (!processor) {
    // No core exists yet to do the teardown, so an initialised component has to be terminated by
    // hand before it is released.
    calls.run(PluginCall::terminate, [&] { component->terminate(); });
    return std::unexpected(RackError::unsupported("no IAudioProcessor"));
  }

  ControllerParts parts = find_controller(calls, component, factory,
                                          static_cast<IHostApplication*>(host.get()), info.name);

  // Once the core holds the parts, its destructor does the teardown on the early returns below.
  // Moving `fault` does not move the cell itself, so the pointer inside `calls` stays good.
  auto core = std::make_shared<InstanceCore>();
  core->fault = std::move(fault);
  core->component_point = std::move(parts.component_point);
  core->controller_point = std::move(parts.controller_point);
  core->controller = std::move(parts.controller);
  core->processor = std::move(processor);
  core->component = std::move(component);
  core->handler = std::move(handler);
  core->host = std::move(host);
  core->module = std::move(module);
  core->separate_controller = parts.separate;
  core->owner = std::this_thread::get_id();
  hand_state_to_controller(*core);

  // A plug-in that threw anywhere in its set-up is not used (the core's end runs as it goes).
  auto buses = negotiate_buses(*core);
  // Tested before `buses`: a bus count that threw is read as 0 and would otherwise be reported as
  // "no audio output bus", hiding the real cause.
  if (core->fault->failed())
    return std::unexpected(
        RackError::plugin(fmt::format("set-up failed: {}", *plugin_fault_text(*core->fault))));
  if (!buses) return std::unexpected(buses.error());

  PluginInstance inst;
  // Must come before the next line, which moves the core away.
  inst.params_ = parameters(*core);
  inst.core_ = std::move(core);
  inst.class_ = std::move(info);
  inst.buses_ = *buses;
  return inst;
}

std::expected<BusLayout, RackError> PluginInstance::negotiate_buses(InstanceCore& core) {
  Calls calls(core.fault.get());
  const auto bus_count = [&](BusDirection dir) {
    return calls.value(PluginCall::create, std::int32_t{0},
                       [&] { return core.component->getBusCount(kAudio, dir); });
  };
  std::int32_t inputs = bus_count(kInput);
  std::int32_t outputs = bus_count(kOutput);
  if (outputs < 1) return std::unexpected(RackError::unsupported("no audio output bus"));
  // At most eight buses per direction are handled; a plug-in with 12 inputs is treated as having
  // 8. No input at all is accepted, but at least one output is required.
  std::size_t n = static_cast<std::size_t>(std::clamp(inputs, 0, 8));
  std::size_t m = static_cast<std::size_t>(std::clamp(outputs, 1, 8));

  auto read = [&](BusDirection dir, std::size_t count) {
    // A bus whose arrangement cannot be read keeps 0, which later counts as no channels.
    std::vector<SpeakerArrangement> arr(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
      SpeakerArrangement a = 0;
      if (calls.result(PluginCall::create, [&] {
            return core.processor->getBusArrangement(dir, static_cast<std::int32_t>(i), &a);
          }) == kResultOk)
        arr[i] = a;
    }
    return arr;
  };
  std::vector<SpeakerArrangement> ins = read(kInput, n), outs = read(kOutput, m);

  // In order of preference: the first pair the plug-in accepts ends the search. If it refuses them
  // all, it keeps the arrangement it has.
  const std::pair<SpeakerArrangement, SpeakerArrangement> proposals[] = {
      {kSpeakerStereo, kSpeakerStereo},
      {kSpeakerMono, kSpeakerStereo},
      {kSpeakerMono, kSpeakerMono},
      {kSpeakerStereo, kSpeakerMono},
  };
  for (auto [in, out] : proposals) {
    // Fresh copies for each try, with just the first bus changed: further buses are proposed as
    // the plug-in itself reported them.
    std::vector<SpeakerArrangement> pi = ins, po = outs;
    if (n > 0) pi[0] = in;
    po[0] = out;
    if (calls.result(PluginCall::create, [&] {
          return core.processor->setBusArrangements(pi.data(), static_cast<std::int32_t>(n),
                                                    po.data(), static_cast<std::int32_t>(m));
        }) == kResultOk)
      break;
  }

  // Read again rather than taken from the accepted proposal, because the layout must describe what
  // the plug-in now reports, also when it refused every pair. A stereo main input beside a mono
  // second one gives 2 and 1 channels.
  ins = read(kInput, n);
  outs = read(kOutput, m);
  BusLayout layout;
  layout.in_buses = n;
  layout.out_buses = m;
  for (std::size_t i = 0; i < n; ++i) layout.in_channels[i] = channel_count(ins[i]);
  for (std::size_t i = 0; i < m; ++i) layout.out_channels[i] = channel_count(outs[i]);
  layout.main_in = n > 0 ? layout.in_channels[0] : 0;
  layout.main_out = layout.out_channels[0];
  if (outs[0] == 0) return std::unexpected(RackError::unsupported("main output has no channels"));

  const auto activate_bus = [&](BusDirection dir, std::size_t i) {
    calls.run(PluginCall::create, [&] {
      // The first bus of a direction is switched on and the others are explicitly switched off,
      // whatever their default was.
      core.component->activateBus(kAudio, dir, static_cast<std::int32_t>(i), i == 0);
    });
  };
  for (std::size_t i = 0; i < n; ++i) activate_bus(kInput, i);
  for (std::size_t i = 0; i < m; ++i) activate_bus(kOutput, i);
  return layout;
}

std::vector<ParamInfo> PluginInstance::parameters(InstanceCore& core) {
  std::vector<ParamInfo> out;
  if (!core.controller) return out;
  Calls calls(core.fault.get());
  std::int32_t count = calls.value(PluginCall::create, std::int32_t{0},
                                   [&] { return core.controller->getParameterCount(); });
  for (std::int32_t i = 0; i < count; ++i) {
    ParameterInfo p;
    // Zeroed so that fields the plug-in leaves unwritten read as 0 and its strings as empty.
    std::memset(&p, 0, sizeof p);
    // A parameter that cannot be read is skipped, so positions in the result may differ from the
    // plug-in's indices: if index 1 of 3 fails, position 1 holds index 2. Use the id to address a
    // parameter.
    if (calls.result(PluginCall::create,
                     [&] { return core.controller->getParameterInfo(i, &p); }) != kResultOk)
      continue;
    out.push_back(ParamInfo{string128_to_string(p.title), string128_to_string(p.units),
                            p.defaultNormalizedValue, p.id, p.stepCount, p.flags});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Ending

PluginInstance& PluginInstance::operator=(PluginInstance&& o) noexcept {
  // Assignment ends the present instance through its destructor and builds the new one in the same
  // place. Without this test, self-assignment would destroy the source before moving from it.
  if (this != &o) {
    this->~PluginInstance();
    new (this) PluginInstance(std::move(o));
  }
  return *this;
}

void PluginInstance::reap_own() {
  if (!core_) return;
  // The exchange takes ownership of the body, so no second caller can end it too. The marker is
  // not a real body and must not be deleted.
  detail::ProcessorBody* b = core_->retired.exchange(nullptr);
  if (b && b != detail::orphaned_marker())
    detail::end_body(std::unique_ptr<detail::ProcessorBody>(b));
}

PluginInstance::~PluginInstance() {
  if (!core_) return;
  // A processor still running elsewhere finds the marker and goes to the shared retire list.
  detail::ProcessorBody* b = core_->retired.exchange(detail::orphaned_marker());
  if (b && b != detail::orphaned_marker())
    detail::end_body(std::unique_ptr<detail::ProcessorBody>(b));
  // Drops this instance's share. The core's teardown runs here if nobody else holds it; an open
  // EditorWindow does, and then the plug-in lives on until that window lets go.
  core_.reset();
  reap_retired_processors();
}

// ---------------------------------------------------------------------------------------------
// Texts and states

std::optional<std::string> PluginInstance::param_text(std::uint32_t id, double value) const {
  if (!core_->controller) return std::nullopt;
  String128 text{};
  Calls calls(core_->fault.get());
  if (calls.result(PluginCall::parameter, [&] {
        return core_->controller->getParamStringByValue(id, value, text);
      }) != kResultOk)
    return std::nullopt;
  return string128_to_string(text);
}

std::expected<std::vector<std::uint8_t>, RackError> PluginInstance::save_state() {
  Calls calls(core_->fault.get());
  auto stream = ComPtr<MemoryStream>::adopt(MemoryStream::make());
  if (calls.result(PluginCall::state, [&] { return core_->component->getState(stream.get()); }) !=
      kResultOk)
    return std::unexpected(RackError::plugin(calls.text("getState failed")));
  std::vector<std::uint8_t> component = stream->take_bytes();
  std::vector<std::uint8_t> controller;
  // A controller that is the component has its state in the first part already. A separate one
  // that fails to save leaves its part empty and does not fail the whole save.
  if (core_->controller && core_->separate_controller) {
    auto cs = ComPtr<MemoryStream>::adopt(MemoryStream::make());
    if (calls.result(PluginCall::state, [&] { return core_->controller->getState(cs.get()); }) ==
        kResultOk)
      controller = cs->take_bytes();
  }
  return encode_state_blob(component, controller);
}

std::expected<bool, RackError> PluginInstance::restore_state(std::span<const std::uint8_t> blob) {
  auto parts = parse_state_blob(blob);
  if (!parts) return std::unexpected(RackError::plugin("not a QUORVEL plugin state"));
  auto stream = ComPtr<MemoryStream>::adopt(MemoryStream::make(
      std::vector<std::uint8_t>(parts->component.begin(), parts->component.end())));
  Calls calls(core_->fault.get());
  if (calls.result(PluginCall::state, [&] { return core_->component->setState(stream.get()); }) !=
      kResultOk)
    return std::unexpected(RackError::plugin(calls.text("setState rejected")));
  // True means that a controller exists and took the component's state. False is still a
  // successful restore: the component has its state, but the controller may show other values.
  bool flag = static_cast<bool>(core_->controller);
  if (core_->controller) {
    // The component has just read this stream to some point; the controller needs it from the
    // start.
    stream->rewind();
    tresult r = calls.result(PluginCall::state,
                             [&] { return core_->controller->setComponentState(stream.get()); });
    if (r != kResultOk) {
      flag = false;
      base::log::info(log_target, "{}: controller setComponentState returned 0x{:X}", class_.name,
                      static_cast<std::uint32_t>(r));
    }
    // The controller's own state follows the component's, so it is applied on top. Its failure is
    // logged and leaves the returned flag as it is.
    if (!parts->controller.empty() && core_->separate_controller) {
      auto cs = ComPtr<MemoryStream>::adopt(MemoryStream::make(
          std::vector<std::uint8_t>(parts->controller.begin(), parts->controller.end())));
      tresult k =
          calls.result(PluginCall::state, [&] { return core_->controller->setState(cs.get()); });
      if (k != kResultOk)
        base::log::info(log_target, "{}: controller setState returned {}", class_.name, k);
    }
  }
  return flag;
}

// ---------------------------------------------------------------------------------------------
// Activation and parameter exchange

void PluginInstance::put_pending(std::uint32_t id, double value) {
  // One entry per id, the latest value last: with 7 at 0.2 and 9 at 0.5 waiting, setting 7 to 0.8
  // leaves 9 at 0.5, then 7 at 0.8.
  std::erase_if(pending_, [&](const ParamEntry& e) { return e.id == id; });
  pending_.push_back(ParamEntry{id, value});
}

std::expected<PluginProcessor, RackError> PluginInstance::activate(double rate,
                                                                   std::size_t max_block) {
  reap_own();
  if (core_->active.load()) return std::unexpected(RackError::plugin("already active"));
  Calls calls(core_->fault.get());
  if (calls.result(PluginCall::activate,
                   [&] { return core_->processor->canProcessSampleSize(kSample32); }) != kResultOk)
    return std::unexpected(RackError::unsupported(calls.text("no 32-bit float processing")));
  // A block of 0 becomes 1, and the upper bound of 2^30 keeps the cast to a signed 32-bit count
  // below from overflowing. Setup has to come before setActive(true), as VST3 takes it while the
  // component is inactive.
  max_block = std::clamp<std::size_t>(max_block, 1, 1u << 30);
  ProcessSetup setup{kRealtime, kSample32, static_cast<std::int32_t>(max_block), rate};
  if (calls.result(PluginCall::activate,
                   [&] { return core_->processor->setupProcessing(&setup); }) != kResultOk)
    return std::unexpected(RackError::plugin(calls.text("setupProcessing failed")));
  if (calls.result(PluginCall::activate, [&] { return core_->component->setActive(true); }) !=
      kResultOk)
    return std::unexpected(RackError::plugin(calls.text("setActive failed")));
  // Set once the plug-in has agreed, so a failed activation leaves nothing for deactivate() or the
  // core's destructor to switch off.
  core_->active.store(true);

  // Two one-way rings: this instance keeps the sending end of the first and the receiving end of
  // the second, and the processor's body gets the opposite ends. Waiting values are pushed before
  // the processor exists, so it finds them ahead of later changes.
  auto [to_producer, to_consumer] = ParamRing::make();
  auto [from_producer, from_consumer] = ParamRing::make();
  for (const ParamEntry& e : pending_) to_producer.push(e);  // a value that does not fit is dropped
  pending_.clear();
  to_audio_ = std::move(to_producer);
  from_audio_ = std::move(from_consumer);

  auto body = detail::make_body(core_, buses_, max_block, rate);
  body->to_audio = std::move(to_consumer);
  body->from_audio = std::move(from_producer);
  body->latency = calls.value(PluginCall::activate, std::uint32_t{0},
                              [&] { return core_->processor->getLatencySamples(); });
  return PluginProcessor(std::move(body));
}

void PluginInstance::deactivate(PluginProcessor processor) {
  // Processing is ended before the component is told to go inactive. The processor is taken by
  // value, so the caller gives it up.
  processor.end();
  reap_own();
  if (core_->active.exchange(false))
    Calls(core_->fault.get()).run(PluginCall::deactivate, [&] {
      core_->component->setActive(false);
    });
  // With the ring ends emptied, set_param and take_edits store values in pending_ again, and the
  // next activate() sends them on.
  to_audio_ = {};
  from_audio_ = {};
}

bool PluginInstance::set_param(std::uint32_t id, double value) {
  value = std::clamp(value, 0.0, 1.0);
  if (core_->controller)
    Calls(core_->fault.get()).run(PluginCall::parameter, [&] {
      core_->controller->setParamNormalized(id, value);
    });
  // While a processor has its ring, the result is that of the push, so the caller learns whether
  // the value got in. Without one the value waits in pending_ and the answer is true.
  if (to_audio_) return to_audio_.push(ParamEntry{id, value});
  put_pending(id, value);
  return true;
}

PluginInstance::Edits PluginInstance::take_edits() {
  reap_own();
  reap_retired_processors();
  Edits out;
  out.edits = core_->handler->take_edits();
  // Edits made through the controller still have to reach the audio side. They are not sent back
  // to the controller, which they came from, and are returned to the caller even when the ring
  // does not take them.
  for (const ParamEdit& e : out.edits) {
    if (to_audio_)
      to_audio_.push(ParamEntry{e.id, e.value});
    else
      put_pending(e.id, e.value);
  }
  // The other direction: values the processor put out are passed to the controller until the ring
  // is empty. They are not added to the returned edits.
  if (from_audio_ && core_->controller) {
    Calls calls(core_->fault.get());
    while (auto e = from_audio_.pop())
      calls.run(PluginCall::parameter,
                [&] { core_->controller->setParamNormalized(e->id, e->value); });
  }
  out.restart_flags = core_->handler->take_restart_flags();
  return out;
}

}  // namespace quorvel::rack
