// A configurable test plug-in: a gain with one stereo (or mono) bus pair. Build switches:
//   QVT_SEPARATE    the edit controller is its own class, connected through connection points
//   QVT_MONO        accepts only mono buses      QVT_NO_INPUT  has no input bus
//   QVT_MANY_BUSES  12 input and 3 output buses  QVT_FAIL      process fails: every call, or
//                   only the first QVT_FAIL_BLOCKS calls after each activation when that is set
// Parameters: 0 "Gain" (gain = 2 × value, default 0.5), 1 "Level" (read-only: block peak, sent
// back as an output change), 3 "Echo" (a value received in process is reported back through
// performEdit from the audio thread).
//   QVT_PARAMS      other parameter lists for the main-control rules (parameter 0 stays the gain):
//                   1 titles with flags, 2 "Drive" and "Wet Level", 3 no parameters
//   QVT_NO_ACTIVATE setActive(true) fails    QVT_NO_STATE  getState and setState fail
//   QVT_LATENCY     the main output comes that many frames late (the first two channels), and
//                   getLatencySamples reports it
//   QVT_QUIET       process() does only its gain: no call record, no level sent back
//   QVT_UNICODE     the factory describes its classes only through IPluginFactory3, with UTF-16
//                   names beyond Latin-1 (unicode_name) and a vendor of its own
//   QVT_THROW       throws a C++ exception from the one entry point named by qvt_throw_at (none
//                   at first): see throw_points below
// Every build has the editor view of qvt_view.hpp.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "quorvel/rack/vst3.hpp"
#include "qvt_record.hpp"
#include "qvt_sdk.hpp"
#include "qvt_view.hpp"

using namespace quorvel::rack::vst3;

#ifndef QVT_SEPARATE
// Apart from QVT_PARAMS, these switches are used in ordinary C++ expressions rather than in #if. A
// branch that is switched off must therefore still compile, and each name needs a number even when
// the build sets none.
#define QVT_SEPARATE 0
#endif
#ifndef QVT_MONO
#define QVT_MONO 0
#endif
#ifndef QVT_NO_INPUT
#define QVT_NO_INPUT 0
#endif
#ifndef QVT_MANY_BUSES
#define QVT_MANY_BUSES 0
#endif
#ifndef QVT_FAIL
#define QVT_FAIL 0
#endif
#ifndef QVT_PARAMS
#define QVT_PARAMS 0
#endif
#ifndef QVT_NO_ACTIVATE
#define QVT_NO_ACTIVATE 0
#endif
#ifndef QVT_NO_STATE
#define QVT_NO_STATE 0
#endif
#ifndef QVT_LATENCY
#define QVT_LATENCY 0
#endif
#ifndef QVT_QUIET
#define QVT_QUIET 0
#endif
#ifndef QVT_UNICODE
#define QVT_UNICODE 0
#endif
#ifndef QVT_THROW
#define QVT_THROW 0
#endif

namespace {

// The entry points that can be made to throw, by name; the position is the code kept.
constexpr const char* throw_points[] = {"",
                                        "createInstance",
                                        "initialize",
                                        "getBusCount",
                                        "canProcessSampleSize",
                                        "setupProcessing",
                                        "setActive(true)",
                                        "setProcessing",
                                        "process",
                                        "getState",
                                        "setState",
                                        "setParamNormalized",
                                        "createView",
                                        "setActive(false)",
                                        "terminate",
                                        "release"};
// Index into throw_points. It is atomic because qvt_throw_at can store a new choice while
// process() reads it on the audio thread.
std::atomic<int> throw_at{0};

// Throws when `point` is the chosen entry point (only in the QVT_THROW build).
void maybe_throw(const char* point) {
  // QVT_THROW is a constant, so in every other build the calls spread over the entry points do
  // nothing, whatever qvt_throw_at has stored.
  if (!QVT_THROW) return;
  const int at = throw_at.load();
  // Index 0 means that nothing is chosen. The rest is compared by text, so the string at a call
  // site must equal its table entry exactly, "setActive(true)" with its parentheses included, or
  // that point can never be made to throw.
  if (at > 0 && std::strcmp(throw_points[at], point) == 0) {
    qvt::rec("throw %s", point);
    throw std::runtime_error(std::string("qvt: ") + point);
  }
}

// QVT_NO_INPUT wins over QVT_MANY_BUSES: with both set there are 0 inputs, not 12. The arrangement
// arrays in Component hold 16 entries, so a larger count here needs larger arrays there.
constexpr std::int32_t in_bus_count = QVT_NO_INPUT ? 0 : (QVT_MANY_BUSES ? 12 : 1);
constexpr std::int32_t out_bus_count = QVT_MANY_BUSES ? 3 : 1;
constexpr SpeakerArrangement default_arr = QVT_MONO ? kSpeakerMono : kSpeakerStereo;

// The two class ids share their first 15 bytes and differ in the last, 'P' against 'C'. QVT_KIND
// is the byte that can keep builds apart when several of them are loaded by one host.
constexpr Uid component_cid = {{'Q', 'V', 'T', QVT_KIND, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 'P'}};
constexpr Uid controller_cid = {{'Q', 'V', 'T', QVT_KIND, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 'C'}};

// Zeroes the whole field first, so the copy is terminated and no stale bytes reach the host. A
// text of cap or more characters is cut to cap - 1.
void copy_str(char* dst, std::size_t cap, const char* src) {
  std::memset(dst, 0, cap);
  std::memcpy(dst, src, std::min(cap - 1, std::strlen(src)));
}

// Widens byte by byte, which is right for the ASCII texts used here. The destination must have
// room for 128 units, since up to 127 characters and a terminator are written.
void copy_str16(TChar* dst, const char* src) {
  std::size_t i = 0;
  for (; src[i] && i < 127; ++i) dst[i] = static_cast<TChar>(src[i]);
  dst[i] = 0;
}

// Writes the arrangements as hex with commas, so two stereo buses (bits 0x3) give "3,3". An entry
// takes at most 17 characters, a comma and 16 digits, so the margin of 20 means none is cut: a
// list that is too long ends early at a whole entry.
void arr_text(char* out, std::size_t size, const SpeakerArrangement* a, std::int32_t n) {
  out[0] = 0;
  std::size_t used = 0;
  for (std::int32_t i = 0; i < n && used + 20 < size; ++i)
    used += std::snprintf(out + used, size - used, "%s%llx", i ? "," : "",
                          static_cast<unsigned long long>(a[i]));
}

// ---------------------------------------------------------------------------------------------
// Parameters shared by both halves.

struct ParamRow {
  // The id is what the host uses in changes and queries. It is separate from the row's position,
  // which is only the index given to getParameterInfo.
  ParamID id;
  // Used for both the full and the short title.
  const char* title;
  const char* units;
  // Normalized, from 0 to 1. For the gain, 0.5 means a factor of 1.0.
  double def;
  std::int32_t flags;
};
#if QVT_PARAMS == 1
// The ids have gaps on purpose of the table's use: index 1 is id 5 and index 4 is id 8, so a
// caller that mixes up index and id gets a different parameter or none.
constexpr ParamRow param_rows[] = {{0, "Output Gain", "x", 0.5, kCanAutomate},
                                   {5, "Hidden Trim", "", 0.0, kIsHidden},
                                   {6, "Threshold", "", 0.25, kCanAutomate},
                                   {7, "Bypass", "", 0.0, kIsBypass},
                                   {8, "Meter", "", 0.0, kIsReadOnly}};
#elif QVT_PARAMS == 2
constexpr ParamRow param_rows[] = {{0, "Drive", "x", 0.5, kCanAutomate},
                                   {9, "Wet Level", "", 1.0, kCanAutomate}};
#elif QVT_PARAMS == 3
// An array cannot have zero elements, so this list is a null pointer. fill_param never reads
// through it, because a count of 0 makes it refuse every index first.
constexpr ParamRow* param_rows = nullptr;
#else
// The blanks around "Echo" are part of the title and reach the host as they stand.
constexpr ParamRow param_rows[] = {{0, "Gain", "x", 0.5, kCanAutomate},
                                   {1, "Level", "", 0.0, kIsReadOnly},
                                   {3, " Echo ", "", 0.0, kCanAutomate}};
#endif
#if QVT_PARAMS == 3
constexpr std::int32_t param_count = 0;
#else
// Taken from the table, so a new row is counted without a second edit.
constexpr std::int32_t param_count = static_cast<std::int32_t>(std::size(param_rows));
#endif

// Both controller forms answer from here, so a host sees the same list in the single and the
// separate build. The record is zeroed before it is filled, which leaves the fields not set below
// at 0.
tresult fill_param(std::int32_t index, ParameterInfo* info) {
  if (!info || index < 0 || index >= param_count) return kInvalidArgument;
  std::memset(info, 0, sizeof *info);
  const ParamRow& row = param_rows[index];
  info->id = row.id;
  copy_str16(info->title, row.title);
  copy_str16(info->shortTitle, row.title);
  copy_str16(info->units, row.units);
  info->defaultNormalizedValue = row.def;
  // A step count of 0 marks a continuous parameter in VST3. This holds for the bypass row too.
  info->stepCount = 0;
  info->flags = row.flags;
  return kResultOk;
}

// Only the gain has a text of its own; for other ids the caller gets kResultFalse and must format
// the value itself. A value of 0.25 gives " 0.50 x ", with a blank at each end.
tresult param_string(ParamID id, ParamValue v, TChar* s) {
  if (!s || id != 0) return kResultFalse;
  char buf[64];
  std::snprintf(buf, sizeof buf, " %.2f x ", 2.0 * v);
  copy_str16(s, buf);
  return kResultOk;
}

// ---------------------------------------------------------------------------------------------
// Controller (separate class).

class Controller final : public IEditController, public IConnectionPoint {
 public:
  // Each interface is a separate base with its own address, so the pointer must be cast to the
  // requested base before it is stored as void*. FUnknown is reachable through both bases; the
  // IEditController one is used for it each time, which keeps the object's identity the same for
  // every caller.
  tresult queryInterface(const char* iid, void** obj) override {
    void* p = nullptr;
    if (FUnknown_iid.matches(iid) || IPluginBase_iid.matches(iid) ||
        IEditController_iid.matches(iid))
      p = static_cast<IEditController*>(this);
    else if (IConnectionPoint_iid.matches(iid))
      p = static_cast<IConnectionPoint*>(this);
    if (!p) return kNoInterface;
    addRef();
    *obj = p;
    return kResultOk;
  }
  std::uint32_t addRef() override { return ++count_; }
  std::uint32_t release() override {
    // The new count is kept in a local, because the object, count_ included, may be gone by the
    // time it is returned.
    std::uint32_t n = --count_;
    if (n == 0) {
      qvt::rec("controller.destroy");
      delete this;
    }
    return n;
  }

  tresult initialize(FUnknown* context) override {
    host_ = nullptr;
    void* h = nullptr;
    // A successful queryInterface hands over a reference, which terminate() gives back. Without a
    // host application host_ stays null: initialize still succeeds, but connect() then refuses.
    if (context && context->queryInterface(IHostApplication_iid.data(), &h) == kResultOk)
      host_ = static_cast<IHostApplication*>(h);
    char name[256] = "";
    if (host_) {
      String128 n16{};
      host_->getName(n16);
      std::size_t i = 0;
      // Narrowed unit by unit for the log, so an ASCII host name is recorded exactly. The buffer
      // is larger than the 128 units of the source.
      for (; n16[i] && i < 255; ++i) name[i] = static_cast<char>(n16[i]);
      name[i] = 0;
    }
    qvt::rec("controller.initialize host=%s", name);
    return kResultOk;
  }
  tresult terminate() override {
    qvt::rec("controller.terminate");
    // Pairs with the reference taken in initialize(). Setting the pointer to null afterwards makes
    // a second terminate() harmless.
    if (host_) host_->release();
    host_ = nullptr;
    return kResultOk;
  }
  // Takes the 8 bytes that Component::getState writes, a raw double, and so brings this object's
  // gain in line with the processor's. After a short or failed read the old gain stays, yet the
  // call still reports success; the byte count in the log shows which case it was.
  tresult setComponentState(IBStream* s) override {
    double v = 0;
    std::int32_t got = 0;
    tresult r = s ? s->read(&v, sizeof v, &got) : kInvalidArgument;
    if (r == kResultOk && got == sizeof v) gain_ = v;
    qvt::rec("controller.setComponentState bytes=%d", got);
    return kResultOk;
  }
  // The controller's own state is 12 bytes: the tag "QCTL" and then a double. The tag lets it
  // refuse a component state passed here by mistake, which has only 8 bytes and no tag. On refusal
  // extra_ keeps its value.
  tresult setState(IBStream* s) override {
    char buf[12] = {};
    std::int32_t got = 0;
    if (s) s->read(buf, sizeof buf, &got);
    qvt::rec("controller.setState bytes=%d", got);
    if (got != 12 || std::memcmp(buf, "QCTL", 4) != 0) return kResultFalse;
    std::memcpy(&extra_, buf + 4, 8);
    return kResultOk;
  }
  tresult getState(IBStream* s) override {
    qvt::rec("controller.getState");
    char buf[12];
    std::memcpy(buf, "QCTL", 4);
    std::memcpy(buf + 4, &extra_, 8);
    std::int32_t n = 0;
    return s->write(buf, sizeof buf, &n);
  }
  std::int32_t getParameterCount() override { return param_count; }
  tresult getParameterInfo(std::int32_t i, ParameterInfo* info) override {
    return fill_param(i, info);
  }
  tresult getParamStringByValue(ParamID id, ParamValue v, TChar* s) override {
    return param_string(id, v, s);
  }
  tresult getParamValueByString(ParamID, TChar*, ParamValue*) override { return kNotImplemented; }
  ParamValue normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
  ParamValue plainParamToNormalized(ParamID, ParamValue v) override { return v; }
  ParamValue getParamNormalized(ParamID id) override { return id == 0 ? gain_ : 0.0; }
  tresult setParamNormalized(ParamID id, ParamValue v) override {
    qvt::rec("controller.setParamNormalized %u=%g", id, v);
    if (id == 0) gain_ = v;
    return kResultOk;
  }
  tresult setComponentHandler(IComponentHandler* h) override {
    qvt::rec("controller.setComponentHandler %s", h ? "set" : "null");
    // The new handler is referenced before the old one is released. If the host sets the same
    // handler again, its count therefore cannot fall to zero in between. A null handler just drops
    // the old one.
    if (h) h->addRef();
    if (handler_) handler_->release();
    handler_ = h;
    return kResultOk;
  }
  IPlugView* createView(FIDString name) override {
    qvt::rec("controller.createView %s", name ? name : "(null)");
    maybe_throw("createView");
    if (!name || std::strcmp(name, "editor") != 0) return nullptr;
    // The view gets the address of handler_, not its present value, so a handler set or replaced
    // after the view was made can be seen through it.
    return View::make(&handler_);
  }

  // Needs host_, so initialize() must have run first, as the message object comes from the host.
  // Component::notify at the other end records id "qvt.hello" and n=7, which shows in the log that
  // the two halves reached each other.
  tresult connect(IConnectionPoint* other) override {
    qvt::rec("controller.connect");
    if (!other || !host_) return kInvalidArgument;
    // Say hello through a host-made message.
    void* m = nullptr;
    if (host_->createInstance(IMessage_iid.data(), IMessage_iid.data(), &m) == kResultOk) {
      auto* msg = static_cast<IMessage*>(m);
      msg->setMessageID("qvt.hello");
      msg->getAttributes()->setInt("n", 7);
      other->notify(msg);
      // Gives back the reference that came from createInstance; a receiver that wants to keep the
      // message needs one of its own.
      msg->release();
    }
    return kResultOk;
  }
  tresult disconnect(IConnectionPoint*) override {
    qvt::rec("controller.disconnect");
    return kResultOk;
  }
  tresult notify(IMessage*) override { return kResultOk; }

 private:
  // Starts at 1: the creator owns the first reference and must release it, as
  // Factory::createInstance does.
  std::atomic<std::uint32_t> count_{1};
  IHostApplication* host_ = nullptr;
  IComponentHandler* handler_ = nullptr;
  double gain_ = 0.5;
  // Has no effect on sound. It gives the controller state something to carry that the component
  // state lacks.
  double extra_ = 0.25;
};

// ---------------------------------------------------------------------------------------------
// Component and processor (and, without QVT_SEPARATE, also the controller).

class Component final : public IComponent,
                        public IAudioProcessor,
                        public IEditController,
                        public IConnectionPoint {
 public:
  Component() {
    // All 16 entries are filled, more than any build has buses, so getBusInfo and
    // getBusArrangement have valid answers before the host sets an arrangement.
    for (auto& a : in_arr_) a = default_arr;
    for (auto& a : out_arr_) a = default_arr;
  }

  tresult queryInterface(const char* iid, void** obj) override {
    void* p = nullptr;
    // Which interfaces are offered decides the build's shape: the single object hands out
    // IEditController, the separate one IConnectionPoint. The other base is still compiled in, but
    // a host that asks for it gets kNoInterface.
    if (FUnknown_iid.matches(iid) || IPluginBase_iid.matches(iid) || IComponent_iid.matches(iid))
      p = static_cast<IComponent*>(this);
    else if (IAudioProcessor_iid.matches(iid))
      p = static_cast<IAudioProcessor*>(this);
    else if (!QVT_SEPARATE && IEditController_iid.matches(iid))
      p = static_cast<IEditController*>(this);
    else if (QVT_SEPARATE && IConnectionPoint_iid.matches(iid))
      p = static_cast<IConnectionPoint*>(this);
    if (!p) return kNoInterface;
    addRef();
    *obj = p;
    return kResultOk;
  }
  std::uint32_t addRef() override { return ++count_; }
  std::uint32_t release() override {
    std::uint32_t n = --count_;
    if (n == 0) {
      qvt::rec("component.destroy");
      delete this;
      // Reads only throw_at and its argument, never a member, so it can run after the delete.
      maybe_throw("release");  // after the object is gone, as a careless plug-in might
    }
    return n;
  }

  // IPluginBase (shared by IComponent and IEditController).
  tresult initialize(FUnknown* context) override {
    qvt::rec("component.initialize");
    // Comes after the record and before the host reference is taken. The log then shows the call
    // followed by its throw, and a throw here leaves no reference behind.
    maybe_throw("initialize");
    void* h = nullptr;
    if (context && context->queryInterface(IHostApplication_iid.data(), &h) == kResultOk)
      host_ = static_cast<IHostApplication*>(h);
    return kResultOk;
  }
  tresult terminate() override {
    qvt::rec("component.terminate");
    if (host_) host_->release();
    host_ = nullptr;
    // Thrown last, when the host reference is already given back.
    maybe_throw("terminate");
    return kResultOk;
  }

  // IComponent
  tresult getControllerClassId(char* cid) override {
    qvt::rec("component.getControllerClassId");
    // Refusing here is how the single build tells the host that it has no controller class, so
    // that the host asks this object for IEditController instead.
    if (!QVT_SEPARATE) return kResultFalse;
    std::memcpy(cid, controller_cid.bytes.data(), 16);
    return kResultOk;
  }
  tresult setIoMode(IoMode) override { return kResultOk; }
  std::int32_t getBusCount(MediaType type, BusDirection dir) override {
    maybe_throw("getBusCount");
    // There are no event buses, so every media type other than audio has a count of 0.
    if (type != kAudio) return 0;
    return dir == kInput ? in_bus_count : out_bus_count;
  }
  tresult getBusInfo(MediaType type, BusDirection dir, std::int32_t index, BusInfo* bus) override {
    // The range check calls getBusCount, so in the throwing build with that point chosen this call
    // can throw too.
    if (type != kAudio || !bus || index < 0 || index >= getBusCount(type, dir))
      return kInvalidArgument;
    std::memset(bus, 0, sizeof *bus);
    bus->mediaType = kAudio;
    bus->direction = dir;
    // An arrangement has one bit for each speaker, so the number of set bits is the number of
    // channels: stereo, 0x3, gives 2.
    bus->channelCount = __builtin_popcountll(dir == kInput ? in_arr_[index] : out_arr_[index]);
    copy_str16(bus->name, dir == kInput ? "In" : "Out");
    bus->flags = 1;
    return kResultOk;
  }
  tresult getRoutingInfo(RoutingInfo*, RoutingInfo*) override { return kNotImplemented; }
  tresult activateBus(MediaType type, BusDirection dir, std::int32_t index, TBool state) override {
    qvt::rec("component.activateBus %s %d %d", dir == kInput ? "in" : "out", index, state);
    return type == kAudio ? kResultOk : kInvalidArgument;
  }
  tresult setActive(TBool state) override {
    qvt::rec("component.setActive %d", state);
    maybe_throw(state ? "setActive(true)" : "setActive(false)");
    if (state && QVT_NO_ACTIVATE) return kResultFalse;
    // Reloaded on each activation, so failing starts again after a restart. Without the variable
    // the count is 1 << 30, which in practice means every call.
    if (state) fail_left_ = qvt::env_int("QVT_FAIL_BLOCKS", 1 << 30);
    if (state) {
      // Clears the delay line, or the first frames after a restart would be the tail of the
      // previous run.
      for (auto& line : late_) std::fill(std::begin(line), std::end(line), 0.0f);
      late_pos_[0] = late_pos_[1] = 0;
    }
    return kResultOk;
  }
  // Expects the raw double that getState writes. Anything but 8 bytes is refused and leaves the
  // gain as it was.
  tresult setState(IBStream* s) override {
    double v = 0;
    std::int32_t got = 0;
    if (!s) return kInvalidArgument;
    s->read(&v, sizeof v, &got);
    qvt::rec("component.setState bytes=%d", got);
    maybe_throw("setState");
    if (got != sizeof v || QVT_NO_STATE) return kResultFalse;
    // Stored atomically, as process() may be reading the gain on the audio thread.
    gain_.store(v);
    return kResultOk;
  }
  tresult getState(IBStream* s) override {
    qvt::rec("component.getState");
    maybe_throw("getState");
    if (!s) return kInvalidArgument;
    if (QVT_NO_STATE) return kResultFalse;
    double v = gain_.load();
    std::int32_t n = 0;
    return s->write(&v, sizeof v, &n);
  }

  // IAudioProcessor
  tresult setBusArrangements(SpeakerArrangement* ins, std::int32_t numIns, SpeakerArrangement* outs,
                             std::int32_t numOuts) override {
    char a[256], b[256];
    arr_text(a, sizeof a, ins, numIns);
    arr_text(b, sizeof b, outs, numOuts);
    // At most 8 buses in each direction are expected in a call. The build with 12 inputs and 3
    // outputs thus accepts 8 and 3, and a call that lists all 12 inputs is refused.
    bool ok = numIns == std::min(in_bus_count, 8) && numOuts == std::min(out_bus_count, 8);
    if (ok) {
      if (QVT_MONO)
        ok = ins[0] == kSpeakerMono && outs[0] == kSpeakerMono;
      else
        ok = (numIns == 0 || ins[0] == kSpeakerStereo) && outs[0] == kSpeakerStereo;
    }
    // Recorded before the return, so refused proposals show in the log too, with 1 at the end
    // where an accepted one has 0.
    qvt::rec("processor.setBusArrangements in=%s out=%s -> %d", a, b, ok ? 0 : 1);
    if (!ok) return kResultFalse;
    // Reached only after acceptance, so a refusal leaves the earlier arrangements in force. Inputs
    // 8 to 11 of the many-bus build are never written here and keep the default.
    for (std::int32_t i = 0; i < numIns; ++i) in_arr_[i] = ins[i];
    for (std::int32_t i = 0; i < numOuts; ++i) out_arr_[i] = outs[i];
    return kResultOk;
  }
  tresult getBusArrangement(BusDirection dir, std::int32_t index,
                            SpeakerArrangement* arr) override {
    std::int32_t n = dir == kInput ? in_bus_count : out_bus_count;
    if (!arr || index < 0 || index >= n) return kInvalidArgument;
    *arr = dir == kInput ? in_arr_[index] : out_arr_[index];
    return kResultOk;
  }
  tresult canProcessSampleSize(std::int32_t size) override {
    qvt::rec("processor.canProcessSampleSize %d", size);
    maybe_throw("canProcessSampleSize");
    // process() reads and writes channelBuffers32 only, so 64-bit samples must be refused here.
    return size == kSample32 ? kResultOk : kNotImplemented;
  }
  std::uint32_t getLatencySamples() override { return QVT_LATENCY; }
  // Nothing of the setup is kept: process() works from the numSamples of each call.
  tresult setupProcessing(ProcessSetup* setup) override {
    qvt::rec("processor.setupProcessing mode=%d size=%d max=%d rate=%g", setup->processMode,
             setup->symbolicSampleSize, setup->maxSamplesPerBlock, setup->sampleRate);
    maybe_throw("setupProcessing");
    return kResultOk;
  }
  tresult setProcessing(TBool state) override {
    qvt::rec("processor.setProcessing %d", state);
    maybe_throw("setProcessing");
    return kResultOk;
  }

  tresult process(ProcessData* d) override {
    maybe_throw("process");
    char params[512] = "";
    std::size_t used = 0;
    double echo = -1.0;
    // Parameter changes are taken in first, so they apply to the block they arrive with, and they
    // count even when the block then fails.
    if (IParameterChanges* changes = d->inputParameterChanges) {
      for (std::int32_t i = 0; i < changes->getParameterCount(); ++i) {
        IParamValueQueue* q = changes->getParameterData(i);
        for (std::int32_t k = 0; k < q->getPointCount(); ++k) {
          std::int32_t off = 0;
          double v = 0;
          q->getPoint(k, &off, &v);
          // One entry is at most 37 characters, so the margin of 40 keeps it whole. Later points
          // are left out of the log but still take effect.
          if (!QVT_QUIET && used + 40 < sizeof params)
            used += std::snprintf(params + used, sizeof params - used, " %u@%d=%g",
                                  q->getParameterId(), off, v);
          // The offset is not used: the last point sets the gain for the whole block. With 0.2 at
          // frame 0 and 0.8 at frame 64, every frame is multiplied by 1.6.
          if (q->getParameterId() == 0) gain_.store(v);
          if (q->getParameterId() == 3) echo = v;
        }
      }
    }
    const ProcessContext* c = d->processContext;
    // With QVT_FAIL_BLOCKS=2 the first two calls after activation fail and the third succeeds.
    bool fail = QVT_FAIL && fail_left_ > 0;
    if (fail) --fail_left_;
    if (!QVT_QUIET)
      qvt::rec(
          "processor.process n=%d in=%d out=%d pts=%lld music=%g rate=%g tempo=%g state=%x "
          "sig=%d/%d%s%s",
          d->numSamples, d->numInputs, d->numOutputs,
          c ? static_cast<long long>(c->projectTimeSamples) : -1LL, c ? c->projectTimeMusic : -1,
          c ? c->sampleRate : -1, c ? c->tempo : -1, c ? c->state : 0, c ? c->timeSigNumerator : 0,
          c ? c->timeSigDenominator : 0, params, fail ? " -> fail" : "");
    if (fail) {
      // Scribble on the outputs: the host must not pass them on.
      for (std::int32_t b = 0; b < d->numOutputs; ++b)
        for (std::int32_t ch = 0; ch < d->outputs[b].numChannels; ++ch)
          for (std::int32_t k = 0; k < d->numSamples; ++k)
            d->outputs[b].channelBuffers32[ch][k] = 99.0f;
      return kResultFalse;
    }
    // -1 stands for no change, so an echo of 0 is still reported. A failing block returns above
    // and sends none. In the separate build handler_ stays null, since the host never gets this
    // object's IEditController.
    if (echo >= 0 && handler_) handler_->performEdit(3, echo);  // from the audio thread

    float g = static_cast<float>(2.0 * gain_.load());
    float peak = 0.0f;
    const AudioBusBuffers* in = d->numInputs > 0 ? &d->inputs[0] : nullptr;
    for (std::int32_t b = 0; b < d->numOutputs; ++b) {
      AudioBusBuffers& out = d->outputs[b];
      for (std::int32_t ch = 0; ch < out.numChannels; ++ch) {
        float* dst = out.channelBuffers32[ch];
        const float* src = nullptr;
        // Only output bus 0 carries signal; other buses, and a build without input, get silence.
        // An output channel beyond the input's last one repeats that last one, so a mono input
        // with index 0 feeds both sides of a stereo output.
        if (b == 0 && in && in->numChannels > 0)
          src = in->channelBuffers32[std::min(ch, in->numChannels - 1)];
        for (std::int32_t k = 0; k < d->numSamples; ++k) {
          dst[k] = src ? src[k] * g : 0.0f;
          // Measured before the delay below, so the level describes the sound that came in with
          // this block.
          peak = std::max(peak, std::fabs(dst[k]));
        }
      }
    }
    if (QVT_LATENCY > 0 && d->numOutputs > 0) {
      AudioBusBuffers& out = d->outputs[0];
      for (std::int32_t ch = 0; ch < std::min(out.numChannels, 2); ++ch) {
        float* dst = out.channelBuffers32[ch];
        for (std::int32_t k = 0; k < d->numSamples; ++k) {
          // One swap stores the new sample and takes out the one from late_frames ago. With a
          // latency of 3 and input 1, 2, 3, 4 the output is 0, 0, 0, 1. The position is kept
          // between calls, so the delay does not depend on the block size.
          std::swap(dst[k], late_[ch][late_pos_[ch]]);
          late_pos_[ch] = (late_pos_[ch] + 1) % late_frames;
        }
      }
    }
    if (QVT_QUIET) return kResultOk;
    if (d->outputParameterChanges) {
      // The queue wants the id by address. idx first receives the queue's index and is then reused
      // for the point's index; neither is needed afterwards.
      ParamID level = 1;
      std::int32_t idx = 0;
      if (IParamValueQueue* q = d->outputParameterChanges->addParameterData(&level, &idx))
        q->addPoint(0, std::min(1.0f, peak), &idx);
    }
    return kResultOk;
  }
  std::uint32_t getTailSamples() override { return 0; }

  // IEditController (single-object build only; the separate build never hands it out)
  tresult setComponentState(IBStream* s) override {
    // The bytes are read only to be counted in the log. The gain lives in this same object and is
    // loaded by setState.
    std::int32_t got = 0;
    double v = 0;
    if (s) s->read(&v, sizeof v, &got);
    qvt::rec("controller.setComponentState bytes=%d", got);
    return kResultOk;
  }
  std::int32_t getParameterCount() override { return param_count; }
  tresult getParameterInfo(std::int32_t i, ParameterInfo* info) override {
    return fill_param(i, info);
  }
  tresult getParamStringByValue(ParamID id, ParamValue v, TChar* s) override {
    return param_string(id, v, s);
  }
  tresult getParamValueByString(ParamID, TChar*, ParamValue*) override { return kNotImplemented; }
  ParamValue normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
  ParamValue plainParamToNormalized(ParamID, ParamValue v) override { return v; }
  ParamValue getParamNormalized(ParamID id) override { return id == 0 ? gain_.load() : 0.0; }
  // Records the call and changes nothing: the gain moves through process() and setState(), so
  // getParamNormalized does not follow a value set here.
  tresult setParamNormalized(ParamID id, ParamValue v) override {
    qvt::rec("controller.setParamNormalized %u=%g", id, v);
    maybe_throw("setParamNormalized");
    return kResultOk;
  }
  tresult setComponentHandler(IComponentHandler* h) override {
    qvt::rec("controller.setComponentHandler %s", h ? "set" : "null");
    if (h) h->addRef();
    if (handler_) handler_->release();
    handler_ = h;
    return kResultOk;
  }
  IPlugView* createView(FIDString name) override {
    qvt::rec("controller.createView %s", name ? name : "(null)");
    maybe_throw("createView");
    if (!name || std::strcmp(name, "editor") != 0) return nullptr;
    return View::make(&handler_);
  }

  // IConnectionPoint (separate build)
  tresult connect(IConnectionPoint*) override {
    qvt::rec("component.connect");
    return kResultOk;
  }
  tresult disconnect(IConnectionPoint*) override {
    qvt::rec("component.disconnect");
    return kResultOk;
  }
  // Logs "(null)" and n=-1 for whatever the message lacks, so a missing part can be told from a
  // real value.
  tresult notify(IMessage* m) override {
    std::int64_t n = -1;
    const char* id = m ? m->getMessageID() : nullptr;
    if (m && m->getAttributes()) m->getAttributes()->getInt("n", &n);
    qvt::rec("component.notify id=%s n=%lld", id ? id : "(null)", static_cast<long long>(n));
    return kResultOk;
  }

 private:
  std::atomic<std::uint32_t> count_{1};
  IHostApplication* host_ = nullptr;
  IComponentHandler* handler_ = nullptr;
  // Shared by process() on the audio thread and by the state and controller calls from other
  // threads, hence atomic.
  std::atomic<double> gain_{0.5};
  int fail_left_ = 1 << 30;
  // At least 1, since with no latency late_ would otherwise have no elements and the modulo in
  // process() would divide by zero.
  static constexpr std::int32_t late_frames = QVT_LATENCY > 0 ? QVT_LATENCY : 1;
  float late_[2][late_frames] = {};
  std::int32_t late_pos_[2] = {0, 0};
  SpeakerArrangement in_arr_[16];
  SpeakerArrangement out_arr_[16];
};

// ---------------------------------------------------------------------------------------------

// The unicode build's class name: a Latin-1 letter, a dash beyond Latin-1 and a character beyond
// the basic plane (a surrogate pair in UTF-16).
constexpr char16_t unicode_name[] = u"Qvt \u00DCnicode \u2013 \U0001D11E Gain";
constexpr char16_t unicode_vendor[] = u"Quorvel Pr\u00FCfstand";

// cap counts UTF-16 units, not bytes. Zeroing first and stopping at cap - 1 keeps the text
// terminated. The controller's name takes 32 of its 64 units: 21 for unicode_name, where the
// surrogate pair counts as two, and 11 for the suffix.
void put_u16(char16_t* dst, std::size_t cap, std::u16string_view a, std::u16string_view b = {}) {
  std::memset(dst, 0, cap * sizeof(char16_t));
  std::size_t n = 0;
  for (std::u16string_view part : {a, b})
    for (char16_t u : part)
      if (n + 1 < cap) dst[n++] = u;
}

class Factory final : public IPluginFactory3 {
 public:
  tresult queryInterface(const char* iid, void** obj) override {
    // IPluginFactory3 is offered only in the unicode build, although the class implements it in
    // all. The interfaces form a single line of inheritance, so one pointer serves for each of
    // them.
    if (FUnknown_iid.matches(iid) || IPluginFactory_iid.matches(iid) ||
        IPluginFactory2_iid.matches(iid) || (QVT_UNICODE && IPluginFactory3_iid.matches(iid))) {
      addRef();
      *obj = static_cast<IPluginFactory3*>(this);
      return kResultOk;
    }
    return kNoInterface;
  }
  std::uint32_t addRef() override { return ++count_; }
  std::uint32_t release() override {
    std::uint32_t n = --count_;
    if (n == 0) qvt::rec("factory.release");  // static object: nothing to free
    return n;
  }
  tresult getFactoryInfo(PFactoryInfo* info) override {
    std::memset(info, 0, sizeof *info);
    copy_str(info->vendor, 64, "Quorvel Tests");
    return kResultOk;
  }
  std::int32_t countClasses() override { return QVT_SEPARATE ? 2 : 1; }
  tresult getClassInfo(std::int32_t index, PClassInfo* info) override {
    PClassInfo2 c2;
    // Goes through getClassInfo2, so the unicode build refuses this older call as well.
    tresult r = getClassInfo2(index, &c2);
    if (r != kResultOk) return r;
    std::memcpy(info->cid, c2.cid, 16);
    info->cardinality = c2.cardinality;
    std::memcpy(info->category, c2.category, 32);
    std::memcpy(info->name, c2.name, 64);
    return kResultOk;
  }
  tresult getClassInfo2(std::int32_t index, PClassInfo2* info) override {
    if (QVT_UNICODE) {
      std::memset(info, 0, sizeof *info);
      return kResultFalse;  // described in UTF-16 only
    }
    return describe(index, info);
  }
  tresult getClassInfoUnicode(std::int32_t index, PClassInfoW* info) override {
    PClassInfo2 c2;
    // Calls describe() directly, because getClassInfo2 refuses in the very build that offers this
    // interface.
    tresult r = describe(index, &c2);
    if (r != kResultOk) return r;
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->cid, c2.cid, 16);
    info->cardinality = c2.cardinality;
    std::memcpy(info->category, c2.category, 32);
    std::memcpy(info->subCategories, c2.subCategories, 128);
    put_u16(info->name, 64, unicode_name, index == 1 ? u" Controller" : u"");
    put_u16(info->vendor, 64, unicode_vendor);
    put_u16(info->version, 64, u"1.0.0");
    put_u16(info->sdkVersion, 64, u"VST 3.7");
    return kResultOk;
  }
  tresult setHostContext(FUnknown*) override { return kNotImplemented; }
  tresult createInstance(FIDString cid, FIDString iid, void** obj) override {
    qvt::rec("factory.createInstance %s", component_cid.matches(cid)    ? "component"
                                          : controller_cid.matches(cid) ? "controller"
                                                                        : "unknown");
    *obj = nullptr;
    FUnknown* made = nullptr;
    // Thrown before anything is allocated, so no object is lost.
    if (component_cid.matches(cid)) maybe_throw("createInstance");
    if (component_cid.matches(cid))
      made = static_cast<IComponent*>(new Component());
    else if (QVT_SEPARATE && controller_cid.matches(cid))
      made = static_cast<IEditController*>(new Controller());
    else
      return kInvalidArgument;
    // A new object starts with one reference and queryInterface adds the caller's. The release
    // then drops the first, leaving the caller as sole owner. If iid is not supported, that
    // release destroys the object, and the log shows it.
    tresult r = made->queryInterface(iid, obj);
    made->release();
    return r;
  }

 private:
  // The class record of the 8-bit calls; the unicode call gives the same with its own texts.
  tresult describe(std::int32_t index, PClassInfo2* info) {
    // Index 0 is the component. Index 1, the controller, passes this check only in the separate
    // build, where countClasses() is 2.
    if (index < 0 || index >= countClasses()) return kInvalidArgument;
    std::memset(info, 0, sizeof *info);
    bool ctrl = index == 1;
    std::memcpy(info->cid, (ctrl ? controller_cid : component_cid).bytes.data(), 16);
    info->cardinality = 0x7FFFFFFF;
    // Hosts tell the processor class from the controller class by these exact strings.
    copy_str(info->category, 32, ctrl ? "Component Controller Class" : "Audio Module Class");
    char name[64];
    std::snprintf(name, sizeof name, "%s%s", QVT_NAME, ctrl ? " Controller" : "");
    copy_str(info->name, 64, name);
    copy_str(info->subCategories, 128, "Fx");
    copy_str(info->version, 64, "1.0.0");
    copy_str(info->sdkVersion, 64, "VST 3.7");
    return kResultOk;
  }

  // Starts at 0, unlike the other classes, because each GetPluginFactory call adds the caller's
  // reference itself.
  std::atomic<std::uint32_t> count_{0};
};

Factory factory;

// Converts to the interface type before GetPluginFactory turns the pointer into void*, as the host
// will cast it straight back to IPluginFactory.
IPluginFactory* factory_interface() {
  return &factory;
}

}  // namespace

QVT_EXPORT void* GetPluginFactory() {
  qvt::rec("GetPluginFactory");
  factory.addRef();
  return factory_interface();
}

// Chooses the entry point that throws ("" for none): 1 when the name is known, else 0.
QVT_EXPORT int qvt_throw_at(const char* point) {
  // "" matches entry 0 and so switches throwing off, returning 1. A null or unknown name returns 0
  // and leaves the earlier choice in place.
  for (int i = 0; i < static_cast<int>(std::size(throw_points)); ++i) {
    if (point && std::strcmp(throw_points[i], point) == 0) {
      throw_at.store(i);
      return 1;
    }
  }
  return 0;
}

// A user's edit in the open editors of this library (see qvt_view.hpp).
QVT_EXPORT int qvt_view_edit(unsigned id, double value) {
  return View::edit_all(id, value);
}

// Makes every view's attached() wait until released (see qvt_view.hpp).
QVT_EXPORT void qvt_view_hold(int hold) {
  View::set_hold(hold != 0);
}

// How many attached() calls are waiting now.
QVT_EXPORT int qvt_view_waiting() {
  return View::waiting_count();
}

// A VST 2 entry beside the VST3 one: the loader must never look at it.
QVT_EXPORT void* VSTPluginMain(void*) {
  qvt::rec("VSTPluginMain");
  return nullptr;
}

#ifdef _WIN32
QVT_EXPORT bool InitDll() {
  // Written by the module's own entry and exit functions, so the log also shows when loading and
  // unloading happen relative to the factory calls.
  qvt::rec("module.entry");
  return true;
}
QVT_EXPORT bool ExitDll() {
  qvt::rec("module.exit");
  return true;
}
#else
QVT_EXPORT bool ModuleEntry(void*) {
  qvt::rec("module.entry");
  return true;
}
QVT_EXPORT bool ModuleExit() {
  qvt::rec("module.exit");
  return true;
}
#endif
