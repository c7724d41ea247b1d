#pragma once
// Our own declaration of the VST 2.4 binary interface: the effect record a plug-in's entry point
// returns, the entry point and host callback signatures, and the dispatcher and host-callback
// opcodes the rack uses. Written from the publicly known ABI with fixed-width and pointer-sized
// types; every offset the ABI fixes is checked below for x86-64 (Windows and Linux alike: the
// record holds no `long`, so the two platforms share one layout).
#include <cstddef>
#include <cstdint>

namespace quorvel::rack::vst2 {

struct AEffect;

// The host's callback (audioMaster): effect, opcode, index, value, ptr, opt.
using HostCallback = std::intptr_t (*)(AEffect* effect, std::int32_t opcode, std::int32_t index,
                                       std::intptr_t value, void* ptr, float opt);
// The library's entry point ("VSTPluginMain" or "main").
using EntryPoint = AEffect* (*)(HostCallback host);

using DispatcherProc = std::intptr_t (*)(AEffect* effect, std::int32_t opcode, std::int32_t index,
                                         std::intptr_t value, void* ptr, float opt);
using ProcessProc = void (*)(AEffect* effect, float** inputs, float** outputs, std::int32_t frames);
using ProcessDoubleProc = void (*)(AEffect* effect, double** inputs, double** outputs,
                                   std::int32_t frames);
using SetParameterProc = void (*)(AEffect* effect, std::int32_t index, float value);
using GetParameterProc = float (*)(AEffect* effect, std::int32_t index);

struct AEffect {
  std::int32_t magic;  // 'VstP'
  DispatcherProc dispatcher;
  ProcessProc process;  // the old accumulating call; never used by the rack
  SetParameterProc setParameter;
  GetParameterProc getParameter;
  std::int32_t numPrograms;
  std::int32_t numParams;
  std::int32_t numInputs;
  std::int32_t numOutputs;
  std::int32_t flags;
  std::intptr_t resvd1;  // reserved for the host: the rack keeps its per-instance context here
  std::intptr_t resvd2;
  std::int32_t initialDelay;
  std::int32_t realQualities;
  std::int32_t offQualities;
  float ioRatio;
  void* object;
  void* user;
  std::int32_t uniqueID;
  std::int32_t version;
  ProcessProc processReplacing;
  ProcessDoubleProc processDoubleReplacing;
  char future[56];
};

#if defined(__x86_64__) || defined(_M_X64)
static_assert(sizeof(AEffect) == 192);
static_assert(offsetof(AEffect, dispatcher) == 8 && offsetof(AEffect, process) == 16 &&
              offsetof(AEffect, setParameter) == 24 && offsetof(AEffect, getParameter) == 32 &&
              offsetof(AEffect, numPrograms) == 40 && offsetof(AEffect, numParams) == 44 &&
              offsetof(AEffect, numInputs) == 48 && offsetof(AEffect, numOutputs) == 52 &&
              offsetof(AEffect, flags) == 56 && offsetof(AEffect, resvd1) == 64 &&
              offsetof(AEffect, resvd2) == 72 && offsetof(AEffect, initialDelay) == 80 &&
              offsetof(AEffect, ioRatio) == 92 && offsetof(AEffect, object) == 96 &&
              offsetof(AEffect, user) == 104 && offsetof(AEffect, uniqueID) == 112 &&
              offsetof(AEffect, version) == 116 && offsetof(AEffect, processReplacing) == 120 &&
              offsetof(AEffect, processDoubleReplacing) == 128 && offsetof(AEffect, future) == 136);
#endif

// The editor's rectangle answered to effEditGetRect (note the order: top, left, bottom, right).
struct ERect {
  std::int16_t top;
  std::int16_t left;
  std::int16_t bottom;
  std::int16_t right;
};
static_assert(sizeof(ERect) == 8 && offsetof(ERect, left) == 2 && offsetof(ERect, right) == 6);

inline constexpr std::int32_t magic = 0x56737450;  // 'VstP'
inline constexpr std::int32_t version_2400 = 2400;

// Effect flags.
inline constexpr std::int32_t flag_has_editor = 0x1;
inline constexpr std::int32_t flag_can_replacing = 0x10;
inline constexpr std::int32_t flag_program_chunks = 0x20;
inline constexpr std::int32_t flag_is_synth = 0x100;

// Dispatcher opcodes (host to effect).
inline constexpr std::int32_t effOpen = 0;
inline constexpr std::int32_t effClose = 1;
inline constexpr std::int32_t effGetParamLabel = 6;
inline constexpr std::int32_t effGetParamDisplay = 7;
inline constexpr std::int32_t effGetParamName = 8;
inline constexpr std::int32_t effSetSampleRate = 10;
inline constexpr std::int32_t effSetBlockSize = 11;
inline constexpr std::int32_t effMainsChanged = 12;
inline constexpr std::int32_t effEditGetRect = 13;
inline constexpr std::int32_t effEditOpen = 14;
inline constexpr std::int32_t effEditClose = 15;
inline constexpr std::int32_t effEditIdle = 19;
inline constexpr std::int32_t effGetChunk = 23;
inline constexpr std::int32_t effSetChunk = 24;
inline constexpr std::int32_t effGetEffectName = 45;
inline constexpr std::int32_t effGetVendorString = 47;
inline constexpr std::int32_t effGetProductString = 48;
inline constexpr std::int32_t effGetVendorVersion = 49;
inline constexpr std::int32_t effVendorSpecific = 50;
inline constexpr std::int32_t effGetVstVersion = 58;
inline constexpr std::int32_t effStartProcess = 71;
inline constexpr std::int32_t effStopProcess = 72;

// Host-callback opcodes (effect to host).
inline constexpr std::int32_t audioMasterAutomate = 0;
inline constexpr std::int32_t audioMasterVersion = 1;
inline constexpr std::int32_t audioMasterCurrentId = 2;
inline constexpr std::int32_t audioMasterIdle = 3;
inline constexpr std::int32_t audioMasterGetTime = 7;
inline constexpr std::int32_t audioMasterProcessEvents = 8;
inline constexpr std::int32_t audioMasterIOChanged = 13;
inline constexpr std::int32_t audioMasterNeedIdle = 14;
inline constexpr std::int32_t audioMasterSizeWindow = 15;
inline constexpr std::int32_t audioMasterGetSampleRate = 16;
inline constexpr std::int32_t audioMasterGetBlockSize = 17;
inline constexpr std::int32_t audioMasterGetCurrentProcessLevel = 23;
inline constexpr std::int32_t audioMasterGetAutomationState = 24;
inline constexpr std::int32_t audioMasterGetVendorString = 32;
inline constexpr std::int32_t audioMasterGetProductString = 33;
inline constexpr std::int32_t audioMasterGetVendorVersion = 34;
inline constexpr std::int32_t audioMasterCanDo = 37;
inline constexpr std::int32_t audioMasterGetLanguage = 38;
inline constexpr std::int32_t audioMasterGetDirectory = 41;
inline constexpr std::int32_t audioMasterUpdateDisplay = 42;
inline constexpr std::int32_t audioMasterBeginEdit = 43;
inline constexpr std::int32_t audioMasterEndEdit = 44;

}  // namespace quorvel::rack::vst2
