/*
 * Declares the binary contract between a test plug-in and its host: pure virtual tables, the
 * identifiers used to ask for them and the codes they answer. Control starts at a factory, whose
 * createInstance gives out objects; queryInterface then leads from one face of an object to
 * another, and an edit controller's createView leads to the editor view. The view in turn calls
 * back through IPlugFrame and, outside Windows, reaches IRunLoop from it. Slots are found by
 * position, so the order of the virtual methods and the base classes is part of the contract:
 * moving, inserting or removing one makes a caller land in the wrong method.
 */
#pragma once
// What a plug-in built with the published VST 3 SDK carries: interface classes of its own (their
// C++ types are not the host's, only their tables match), its interface identifiers, written as
// the SDK writes them (four 32-bit words) and laid out by the SDK's rule for the platform, and its
// result codes. The test plug-ins take these instead of the host's declarations, so that host and
// plug-in agree only where the host really follows the platform.
//
// Everything is declared in the unnamed namespace: these names hide the host's of the same name in
// a plug-in's own code. Plain structures stay the host's (they carry no type of their own).
#include <cstdint>

#include "quorvel/rack/vst3.hpp"

// The host's side of a view. The plug-in has no implementation of it, so its class must not have
// internal linkage: the compiler would take every call through it as a call of the missing body.
namespace qvt_host {
// Spells out the three FUnknown methods instead of deriving from FUnknown, which lives in the
// unnamed namespace below; they must stay first to keep their slots. resizeView takes a void* for
// the same reason, so the compiler cannot adjust the pointer: a class with several bases has to
// pass its IPlugView address, as View does with a static_cast.
class IPlugFrame {
 public:
  virtual quorvel::rack::vst3::tresult queryInterface(const char* iid, void** obj) = 0;
  virtual std::uint32_t addRef() = 0;
  virtual std::uint32_t release() = 0;
  // view: the plug-in's IPlugView.
  virtual quorvel::rack::vst3::tresult resizeView(void* view,
                                                  quorvel::rack::vst3::ViewRect* newSize) = 0;
};
#ifndef _WIN32
// Needed ahead of their definitions because IRunLoop takes pointers to both.
class IEventHandler;
class ITimerHandler;
// The host's run loop on Linux (a face of its frame).
class IRunLoop {
 public:
  virtual quorvel::rack::vst3::tresult queryInterface(const char* iid, void** obj) = 0;
  virtual std::uint32_t addRef() = 0;
  virtual std::uint32_t release() = 0;
  // The handler pointer is also the key for unregistering. Connection registers itself here with
  // its X11 descriptor and unregisters both handler and timer through the same loop before it
  // drops its own reference, so the loop is not left calling a deleted object.
  virtual quorvel::rack::vst3::tresult registerEventHandler(IEventHandler* handler, int fd) = 0;
  virtual quorvel::rack::vst3::tresult unregisterEventHandler(IEventHandler* handler) = 0;
  virtual quorvel::rack::vst3::tresult registerTimer(ITimerHandler* handler,
                                                     std::uint64_t milliseconds) = 0;
  virtual quorvel::rack::vst3::tresult unregisterTimer(ITimerHandler* handler) = 0;
};
// The plug-in's handlers the run loop calls.
class IEventHandler {
 public:
  virtual quorvel::rack::vst3::tresult queryInterface(const char* iid, void** obj) = 0;
  virtual std::uint32_t addRef() = 0;
  virtual std::uint32_t release() = 0;
  // Called when the descriptor has something to read. Connection ignores fd, having only one, and
  // reads until no event is pending.
  virtual void onFDIsSet(int fd) = 0;
};
// Shares no base with IEventHandler, so an object that is both, such as Connection, has two tables
// and two addresses; its single addRef and release override serves both.
class ITimerHandler {
 public:
  virtual quorvel::rack::vst3::tresult queryInterface(const char* iid, void** obj) = 0;
  virtual std::uint32_t addRef() = 0;
  virtual std::uint32_t release() = 0;
  virtual void onTimer() = 0;
};
#endif
}  // namespace qvt_host

namespace {

// Words are written as numbers, bytes come out in memory order. For 0x22888DDB, 0x156E45AE the
// Windows branch gives DB 8D 88 22 6E 15 AE 45, the other 22 88 8D DB 15 6E 45 AE. The third and
// fourth words give the same bytes on both: 0x8358B348 is 83 58 B3 48.
constexpr quorvel::rack::vst3::Uid sdk_uid(std::uint32_t l1, std::uint32_t l2, std::uint32_t l3,
                                           std::uint32_t l4) {
  // The cast keeps only the low eight bits after the shift: b(0x22888DDB, 8) is 0x8D.
  auto b = [](std::uint32_t w, int shift) { return static_cast<std::uint8_t>(w >> shift); };
#ifdef _WIN32
  // COM order: the first word and the two halves of the second little-endian.
  return {{b(l1, 0), b(l1, 8), b(l1, 16), b(l1, 24), b(l2, 16), b(l2, 24), b(l2, 0), b(l2, 8),
           b(l3, 24), b(l3, 16), b(l3, 8), b(l3, 0), b(l4, 24), b(l4, 16), b(l4, 8), b(l4, 0)}};
#else
  return {{b(l1, 24), b(l1, 16), b(l1, 8), b(l1, 0), b(l2, 24), b(l2, 16), b(l2, 8), b(l2, 0),
           b(l3, 24), b(l3, 16), b(l3, 8), b(l3, 0), b(l4, 24), b(l4, 16), b(l4, 8), b(l4, 0)}};
#endif
}

// Its first eight bytes are zero on every platform, so identifiers must be compared over all 16
// bytes and never as C strings.
constexpr auto FUnknown_iid = sdk_uid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
constexpr auto IPluginBase_iid = sdk_uid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
constexpr auto IComponent_iid = sdk_uid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
constexpr auto IAudioProcessor_iid = sdk_uid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
constexpr auto IEditController_iid = sdk_uid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
constexpr auto IConnectionPoint_iid = sdk_uid(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
constexpr auto IHostApplication_iid = sdk_uid(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
constexpr auto IMessage_iid = sdk_uid(0x936F033B, 0xC6C047DB, 0xBB0882F8, 0x13C1E613);
constexpr auto IPluginFactory_iid = sdk_uid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
constexpr auto IPluginFactory2_iid = sdk_uid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
constexpr auto IPluginFactory3_iid = sdk_uid(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);
constexpr auto IPlugView_iid = sdk_uid(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
constexpr auto IPlugFrame_iid = sdk_uid(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);
constexpr auto IPlugViewContentScaleSupport_iid =
    sdk_uid(0x65ED9690, 0x8AC44525, 0x8AADEF7A, 0x72EA703F);
#ifndef _WIN32
constexpr auto IRunLoop_iid = sdk_uid(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
constexpr auto IEventHandler_iid = sdk_uid(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);
constexpr auto ITimerHandler_iid = sdk_uid(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9);
#endif

using quorvel::rack::vst3::tresult;
#ifdef _WIN32
// These are COM's HRESULT values. The failures have the top bit set, hence unsigned literals and a
// cast, while kResultFalse is a plain 1: compare with the named codes, since neither the sign nor
// the numbers carry over to the other branch.
constexpr tresult kNoInterface = static_cast<tresult>(0x80004002u);
constexpr tresult kResultOk = 0;
constexpr tresult kResultFalse = 1;
constexpr tresult kInvalidArgument = static_cast<tresult>(0x80070057u);
constexpr tresult kNotImplemented = static_cast<tresult>(0x80004001u);
constexpr tresult kInternalError = static_cast<tresult>(0x80004005u);
#else
constexpr tresult kNoInterface = -1;
constexpr tresult kResultOk = 0;
constexpr tresult kResultFalse = 1;
constexpr tresult kInvalidArgument = 2;
constexpr tresult kNotImplemented = 3;
constexpr tresult kInternalError = 4;
#endif

namespace sdk = quorvel::rack::vst3;

// IEditController::createView returns a pointer to it before the class is defined.
class IPlugView;

// Inherited without virtual, so an object with several interfaces holds several FUnknown parts.
// Its queryInterface must choose one of them for FUnknown_iid and keep to it, since COM identity
// compares that pointer; View takes the one under IPlugView.
class FUnknown {
 public:
  // iid points to 16 raw bytes. On success the caller owns the reference added for it. View leaves
  // *obj untouched when it answers kNoInterface, so callers should start from a null pointer.
  virtual tresult queryInterface(const char* iid, void** obj) = 0;
  virtual std::uint32_t addRef() = 0;
  // Returns the count that is left; at zero View deletes itself. There is no virtual destructor
  // here because it would take up slots in the table.
  virtual std::uint32_t release() = 0;
};

class IPluginBase : public FUnknown {
 public:
  virtual tresult initialize(FUnknown* context) = 0;
  virtual tresult terminate() = 0;
};

class IConnectionPoint : public FUnknown {
 public:
  virtual tresult connect(IConnectionPoint* other) = 0;
  virtual tresult disconnect(IConnectionPoint* other) = 0;
  virtual tresult notify(sdk::IMessage* message) = 0;
};

// Slots continue after the bases': three from FUnknown are 0 to 2, initialize and terminate are 3
// and 4, so getControllerClassId is slot 5.
class IComponent : public IPluginBase {
 public:
  virtual tresult getControllerClassId(char* classId) = 0;
  virtual tresult setIoMode(sdk::IoMode mode) = 0;
  virtual std::int32_t getBusCount(sdk::MediaType type, sdk::BusDirection dir) = 0;
  virtual tresult getBusInfo(sdk::MediaType type, sdk::BusDirection dir, std::int32_t index,
                             sdk::BusInfo* bus) = 0;
  virtual tresult getRoutingInfo(sdk::RoutingInfo* inInfo, sdk::RoutingInfo* outInfo) = 0;
  virtual tresult activateBus(sdk::MediaType type, sdk::BusDirection dir, std::int32_t index,
                              sdk::TBool state) = 0;
  virtual tresult setActive(sdk::TBool state) = 0;
  virtual tresult setState(sdk::IBStream* state) = 0;
  virtual tresult getState(sdk::IBStream* state) = 0;
};

class IAudioProcessor : public FUnknown {
 public:
  virtual tresult setBusArrangements(sdk::SpeakerArrangement* inputs, std::int32_t numIns,
                                     sdk::SpeakerArrangement* outputs, std::int32_t numOuts) = 0;
  virtual tresult getBusArrangement(sdk::BusDirection dir, std::int32_t index,
                                    sdk::SpeakerArrangement* arr) = 0;
  virtual tresult canProcessSampleSize(std::int32_t symbolicSampleSize) = 0;
  virtual std::uint32_t getLatencySamples() = 0;
  virtual tresult setupProcessing(sdk::ProcessSetup* setup) = 0;
  virtual tresult setProcessing(sdk::TBool state) = 0;
  virtual tresult process(sdk::ProcessData* data) = 0;
  virtual std::uint32_t getTailSamples() = 0;
};

class IEditController : public IPluginBase {
 public:
  virtual tresult setComponentState(sdk::IBStream* state) = 0;
  virtual tresult setState(sdk::IBStream* state) = 0;
  virtual tresult getState(sdk::IBStream* state) = 0;
  virtual std::int32_t getParameterCount() = 0;
  virtual tresult getParameterInfo(std::int32_t paramIndex, sdk::ParameterInfo* info) = 0;
  virtual tresult getParamStringByValue(sdk::ParamID id, sdk::ParamValue valueNormalized,
                                        sdk::TChar* string) = 0;
  virtual tresult getParamValueByString(sdk::ParamID id, sdk::TChar* string,
                                        sdk::ParamValue* valueNormalized) = 0;
  virtual sdk::ParamValue normalizedParamToPlain(sdk::ParamID id,
                                                 sdk::ParamValue valueNormalized) = 0;
  virtual sdk::ParamValue plainParamToNormalized(sdk::ParamID id, sdk::ParamValue plainValue) = 0;
  virtual sdk::ParamValue getParamNormalized(sdk::ParamID id) = 0;
  virtual tresult setParamNormalized(sdk::ParamID id, sdk::ParamValue value) = 0;
  // View keeps the address of the controller's handler slot, not the handler, and reads it at each
  // edit. A handler set or cleared later is therefore seen, and the slot must outlive the view.
  virtual tresult setComponentHandler(sdk::IComponentHandler* handler) = 0;
  // The caller owns the view returned: View's count starts at 1. Null means that there is no
  // editor.
  virtual IPlugView* createView(sdk::FIDString name) = 0;
};

using qvt_host::IPlugFrame;

class IPlugView : public FUnknown {
 public:
  virtual tresult isPlatformTypeSupported(sdk::FIDString type) = 0;
  // parent is the window handle or number itself, not a pointer to one; type tells which. For an
  // X11 window View needs its frame set beforehand, as the run loop comes from it, and otherwise
  // answers kResultFalse.
  virtual tresult attached(void* parent, sdk::FIDString type) = 0;
  virtual tresult removed() = 0;
  virtual tresult onWheel(float distance) = 0;
  virtual tresult onKeyDown(sdk::char16 key, std::int16_t keyCode, std::int16_t modifiers) = 0;
  virtual tresult onKeyUp(sdk::char16 key, std::int16_t keyCode, std::int16_t modifiers) = 0;
  // View can answer kResultOk without writing when no size is configured, so the caller's
  // rectangle must hold known values beforehand.
  virtual tresult getSize(sdk::ViewRect* size) = 0;
  virtual tresult onSize(sdk::ViewRect* newSize) = 0;
  virtual tresult onFocus(sdk::TBool state) = 0;
  // View adds a reference to the new frame before releasing the old one, so setting the same frame
  // twice cannot destroy it in between. Null lets go of the frame.
  virtual tresult setFrame(IPlugFrame* frame) = 0;
  virtual tresult canResize() = 0;
  // Adjusts the rectangle in place. View rounds the width, not the right edge: with a step of 10,
  // left 5 and right 650 give 645, cut to 640, so right becomes 645.
  virtual tresult checkSizeConstraint(sdk::ViewRect* rect) = 0;
};

// Optional, so it stands apart from IPlugView and is found through queryInterface; View gives it
// out only when QVT_VIEW_SCALE is set.
class IPlugViewContentScaleSupport : public FUnknown {
 public:
  virtual tresult setContentScaleFactor(float factor) = 0;
};

class IPluginFactory : public FUnknown {
 public:
  virtual tresult getFactoryInfo(sdk::PFactoryInfo* info) = 0;
  virtual std::int32_t countClasses() = 0;
  virtual tresult getClassInfo(std::int32_t index, sdk::PClassInfo* info) = 0;
  // Both identifiers are raw 16-byte values despite the string type, unlike the text passed to
  // createView or attached.
  virtual tresult createInstance(sdk::FIDString cid, sdk::FIDString iid, void** obj) = 0;
};

class IPluginFactory2 : public IPluginFactory {
 public:
  virtual tresult getClassInfo2(std::int32_t index, sdk::PClassInfo2* info) = 0;
};

// Each factory version only appends slots to the one before, so a single pointer can answer for
// all three identifiers.
class IPluginFactory3 : public IPluginFactory2 {
 public:
  virtual tresult getClassInfoUnicode(std::int32_t index, sdk::PClassInfoW* info) = 0;
  virtual tresult setHostContext(FUnknown* context) = 0;
};

}  // namespace
