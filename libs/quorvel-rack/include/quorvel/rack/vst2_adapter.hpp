#pragma once
// The VST2 adapter: a library that exports a VST 2.4 entry point instead of a VST3 factory is
// presented to the rack as a VST3 factory with exactly one class. Every VST3 call on the adapter's
// objects becomes calls of the VST 2.4 effect record; the effect's host callback answers its
// requests and turns its automation into component-handler edits.
//
// Objects (the rack's common object model, com.hpp): Vst2Factory (IPluginFactory,
// IPluginFactory2), Vst2Plugin (IComponent, IAudioProcessor, IEditController on one count) and
// Vst2View (IPlugView). Every method is noexcept: a failure inside ends the process rather than
// unwind into plug-in code.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/rack/com.hpp"
#include "quorvel/rack/plugin_guard.hpp"
#include "quorvel/rack/vst2.hpp"
#include "quorvel/rack/vst3.hpp"
#include "quorvel/rack/window.hpp"

namespace quorvel::rack {

// The probe's failure texts.
inline constexpr std::string_view vst2_did_not_start = "the plugin did not start";
inline constexpr std::string_view vst2_not_vst2 = "not a VST 2 plugin";
inline constexpr std::string_view vst2_old_api =
    "this VST 2 plugin cannot process audio in place (old API)";

// The editor idle timer on the editor's parent window.
inline constexpr std::uintptr_t vst2_idle_timer_id = 22066;
inline constexpr std::uint32_t vst2_idle_interval_ms = 30;
// An editor closed before its effect's idle has run this many times is closed once it has, or
// once this long has passed since the close was asked for: some effects start a drawing thread
// of their own at effEditOpen that a close at once pulls the window from under (LSP's end the
// process). A later close is not delayed.
inline constexpr int vst2_idles_before_close = 3;
inline constexpr std::chrono::milliseconds vst2_close_settle{100};

// The one kind of parent window an effect's editor can take: on Windows an HWND; on Linux an X11
// window id (effEditOpen is handed the id itself). The view answers no other type and attaches to
// no other, so an effect never receives a handle it would take for something else.
#ifdef _WIN32
inline constexpr std::string_view vst2_editor_platform_type = "HWND";
#else
inline constexpr std::string_view vst2_editor_platform_type = "X11EmbedWindowID";
#endif

// Opens the effect once to read its class: name, vendor, version, class id and whether it can run.
// On success the new factory carries one reference, owned by the caller. This is the module
// loader's VST2 probe.
std::expected<vst3::IPluginFactory*, std::string> probe_vst2(void* entry,
                                                             const std::filesystem::path& path);

// The host callback handed to every effect.
std::intptr_t vst2_host_callback(vst2::AEffect* effect, std::int32_t opcode, std::int32_t index,
                                 std::intptr_t value, void* ptr, float opt);

// One of the effect's strings, read through the dispatcher into a 512-byte buffer: UTF-8, or
// Latin-1 when not valid UTF-8; trimmed of white space at both ends.
std::string vst2_string(vst2::AEffect* effect, std::int32_t opcode, std::int32_t index);

// One dispatcher call outside the audio path: such calls reach the effects one at a time,
// process-wide. 0 without an effect or dispatcher.
std::intptr_t vst2_call(vst2::AEffect* effect, std::int32_t opcode, std::int32_t index,
                        std::intptr_t value, void* ptr, float opt);

// The idle timer procedure of attached editors: effEditIdle for the window's editor.
void vst2_idle_timer(window::Handle window, std::uint32_t message, std::uintptr_t id,
                     std::uint32_t time);

// The class id of an effect: "QV2", 0, uniqueID big-endian, FNV-1a 64 of the name big-endian.
std::array<std::uint8_t, 16> vst2_class_id(std::int32_t unique_id, std::string_view name);
std::uint64_t fnv1a_64(std::string_view bytes);

// The vendor and product strings the host callback reports (the brand's company and product
// names). Set at start-up before plug-ins load; both default to the product as shipped.
void set_vst2_host_identity(std::string company, std::string product);

// Editors attached on the calling thread (the per-thread list the idle timer looks in).
std::size_t vst2_open_editor_count();

// ---------------------------------------------------------------------------------------------

class Vst2Factory final : public ComObject<Vst2Factory, vst3::IPluginFactory2> {
 public:
  struct Info {
    std::string name;
    std::string vendor;
    std::string version;
    std::array<std::uint8_t, 16> cid{};
    bool is_synth = false;
    vst2::EntryPoint entry = nullptr;
  };
  static Vst2Factory* make(Info info);

  vst3::tresult getFactoryInfo(vst3::PFactoryInfo* info) noexcept override;
  std::int32_t countClasses() noexcept override { return 1; }
  vst3::tresult getClassInfo(std::int32_t index, vst3::PClassInfo* info) noexcept override;
  vst3::tresult createInstance(vst3::FIDString cid, vst3::FIDString iid,
                               void** obj) noexcept override;
  vst3::tresult getClassInfo2(std::int32_t index, vst3::PClassInfo2* info) noexcept override;

  void* find_interface(const void* iid);
  const Info& info() const { return info_; }

 private:
  friend class ComObject<Vst2Factory, vst3::IPluginFactory2>;
  explicit Vst2Factory(Info info) : info_(std::move(info)) {}
  ~Vst2Factory() = default;
  Info info_;
};

// What the effect reaches through its resvd1 field; one per Vst2Plugin, owned by it.
struct Vst2HostContext {
  std::mutex handler_mutex;
  ComPtr<vst3::IComponentHandler> handler;
  std::mutex frame_mutex;
  ComPtr<vst3::IPlugFrame> frame;
  std::atomic<double> sample_rate{48000.0};
  std::mutex view_mutex;
  bool view_present = false;
  vst3::IPlugView* view = nullptr;  // not counted
  std::atomic<std::int32_t> block_size{512};
  // Where a call into the effect that threw is noted: the hosting instance's fault cell once it
  // has shared it (Vst2Plugin::share_fault), before any call from another thread.
  std::shared_ptr<PluginFault> fault = std::make_shared<PluginFault>();
};

namespace detail {
// IComponent and IEditController both have setState and getState: each face gets its own body.
template <class D>
class Vst2ComponentFace : public vst3::IComponent {
 public:
  vst3::tresult setState(vst3::IBStream* state) noexcept override {
    return static_cast<D*>(this)->component_set_state(state);
  }
  vst3::tresult getState(vst3::IBStream* state) noexcept override {
    return static_cast<D*>(this)->component_get_state(state);
  }
};
class Vst2ControllerFace : public vst3::IEditController {
 public:
  // The component state is the whole state: the controller reads and writes nothing.
  vst3::tresult setComponentState(vst3::IBStream*) noexcept override { return vst3::kResultOk; }
  vst3::tresult setState(vst3::IBStream*) noexcept override { return vst3::kResultOk; }
  vst3::tresult getState(vst3::IBStream*) noexcept override { return vst3::kResultOk; }
};
}  // namespace detail

class Vst2View;

class Vst2Plugin final : public ComObject<Vst2Plugin, detail::Vst2ComponentFace<Vst2Plugin>,
                                          vst3::IAudioProcessor, detail::Vst2ControllerFace> {
 public:
  // Takes a fresh effect from the entry point: stores the context in resvd1, then effOpen.
  static Vst2Plugin* make(vst2::AEffect* effect);
  // The host's own identifier of this object (answered by queryInterface, never by a plug-in).
  static constexpr vst3::Uid host_iid = {
      {'Q', 'V', 'L', 'V', 's', 't', '2', 'P', 'l', 'u', 'g', 'i', 'n', 'O', 'b', 'j'}};
  // From now on the effect's faults are noted in `fault` (the instance's cell).
  void share_fault(std::shared_ptr<PluginFault> fault) {
    if (host_.fault->failed()) fault->note(host_.fault->first());  // effOpen's, say
    host_.fault = std::move(fault);
  }

  // IPluginBase (both faces)
  vst3::tresult initialize(vst3::FUnknown* context) noexcept override;
  vst3::tresult terminate() noexcept override;
  // IComponent
  vst3::tresult getControllerClassId(char* classId) noexcept override;
  vst3::tresult setIoMode(vst3::IoMode mode) noexcept override;
  std::int32_t getBusCount(vst3::MediaType type, vst3::BusDirection dir) noexcept override;
  vst3::tresult getBusInfo(vst3::MediaType type, vst3::BusDirection dir, std::int32_t index,
                           vst3::BusInfo* bus) noexcept override;
  vst3::tresult getRoutingInfo(vst3::RoutingInfo* inInfo,
                               vst3::RoutingInfo* outInfo) noexcept override;
  vst3::tresult activateBus(vst3::MediaType type, vst3::BusDirection dir, std::int32_t index,
                            vst3::TBool state) noexcept override;
  vst3::tresult setActive(vst3::TBool state) noexcept override;
  vst3::tresult component_set_state(vst3::IBStream* state) noexcept;
  vst3::tresult component_get_state(vst3::IBStream* state) noexcept;
  // IAudioProcessor
  vst3::tresult setBusArrangements(vst3::SpeakerArrangement* inputs, std::int32_t numIns,
                                   vst3::SpeakerArrangement* outputs,
                                   std::int32_t numOuts) noexcept override;
  vst3::tresult getBusArrangement(vst3::BusDirection dir, std::int32_t index,
                                  vst3::SpeakerArrangement* arr) noexcept override;
  vst3::tresult canProcessSampleSize(std::int32_t symbolicSampleSize) noexcept override;
  std::uint32_t getLatencySamples() noexcept override;
  vst3::tresult setupProcessing(vst3::ProcessSetup* setup) noexcept override;
  vst3::tresult setProcessing(vst3::TBool state) noexcept override;
  vst3::tresult process(vst3::ProcessData* data) noexcept override;
  std::uint32_t getTailSamples() noexcept override { return 0; }
  // IEditController
  std::int32_t getParameterCount() noexcept override;
  vst3::tresult getParameterInfo(std::int32_t paramIndex,
                                 vst3::ParameterInfo* info) noexcept override;
  vst3::tresult getParamStringByValue(vst3::ParamID id, vst3::ParamValue valueNormalized,
                                      vst3::TChar* string) noexcept override;
  vst3::tresult getParamValueByString(vst3::ParamID id, vst3::TChar* string,
                                      vst3::ParamValue* valueNormalized) noexcept override;
  vst3::ParamValue normalizedParamToPlain(vst3::ParamID, vst3::ParamValue v) noexcept override {
    return v;
  }
  vst3::ParamValue plainParamToNormalized(vst3::ParamID, vst3::ParamValue v) noexcept override {
    return v;
  }
  vst3::ParamValue getParamNormalized(vst3::ParamID id) noexcept override;
  vst3::tresult setParamNormalized(vst3::ParamID id, vst3::ParamValue value) noexcept override;
  vst3::tresult setComponentHandler(vst3::IComponentHandler* handler) noexcept override;
  vst3::IPlugView* createView(vst3::FIDString name) noexcept override;

  void* find_interface(const void* iid);

  vst2::AEffect* effect() const { return effect_; }
  Vst2HostContext& host() { return host_; }

 private:
  friend class ComObject<Vst2Plugin, detail::Vst2ComponentFace<Vst2Plugin>, vst3::IAudioProcessor,
                         detail::Vst2ControllerFace>;
  friend class Vst2View;
  explicit Vst2Plugin(vst2::AEffect* effect) : effect_(effect) {}
  ~Vst2Plugin();
  bool has_param(vst3::ParamID id) const;
  float param(std::int32_t index) const;
  void set_param_for_host(std::int32_t index, float value);
  std::intptr_t dispatch(std::int32_t opcode, std::int32_t index, std::intptr_t value, void* ptr,
                         float opt);
  void end_effect();
  // effMainsChanged 0 when the effect is on.
  void mains_off();

  Vst2HostContext host_;
  vst2::AEffect* effect_ = nullptr;
  // Whether the effect was switched on (effMainsChanged 1) and not yet off again: it is switched
  // off exactly once, by setActive(false) or at the end, never when it was not on (some
  // plug-ins assert on an unmatched switch-off).
  bool mains_on_ = false;
  std::vector<std::vector<float>> in_buffers_;
  std::vector<std::vector<float>> out_buffers_;
  std::vector<float*> in_ptrs_;
  std::vector<float*> out_ptrs_;
  std::int32_t max_block_ = 0;
};

// An effect's editor. It holds a counted reference on its plug-in, so the effect and the host
// context it uses stay valid for as long as the view exists.
class Vst2View final : public ComObject<Vst2View, vst3::IPlugView> {
 public:
  static Vst2View* make(Vst2Plugin* plugin);

  vst3::tresult isPlatformTypeSupported(vst3::FIDString type) noexcept override;
  vst3::tresult attached(void* parent, vst3::FIDString type) noexcept override;
  vst3::tresult removed() noexcept override;
  vst3::tresult onWheel(float) noexcept override { return vst3::kResultFalse; }
  vst3::tresult onKeyDown(vst3::char16, std::int16_t, std::int16_t) noexcept override {
    return vst3::kResultFalse;
  }
  vst3::tresult onKeyUp(vst3::char16, std::int16_t, std::int16_t) noexcept override {
    return vst3::kResultFalse;
  }
  vst3::tresult getSize(vst3::ViewRect* size) noexcept override;
  vst3::tresult onSize(vst3::ViewRect*) noexcept override { return vst3::kResultOk; }
  vst3::tresult onFocus(vst3::TBool) noexcept override { return vst3::kResultOk; }
  vst3::tresult setFrame(vst3::IPlugFrame* frame) noexcept override;
  vst3::tresult canResize() noexcept override { return vst3::kResultFalse; }
  vst3::tresult checkSizeConstraint(vst3::ViewRect*) noexcept override {
    return vst3::kResultFalse;
  }

  void* find_interface(const void* iid);

 private:
  friend class ComObject<Vst2View, vst3::IPlugView>;
  friend class Vst2Plugin;
  explicit Vst2View(Vst2Plugin* plugin) : plugin_(ComPtr<Vst2Plugin>::share(plugin)) {}
  ~Vst2View();
  void detach();

  ComPtr<Vst2Plugin> plugin_;
  window::Handle parent_ = nullptr;
};

}  // namespace quorvel::rack
