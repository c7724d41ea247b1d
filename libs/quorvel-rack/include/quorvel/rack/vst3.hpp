/*
 * Fixes at compile time the binary contract between the rack and VST3 plug-ins: constants,
 * identifiers, data structures and abstract interfaces, with no running state of its own. An
 * exchange starts at a factory, whose createInstance takes a class id and an interface id and
 * hands back an object; queryInterface then leads to that object's other interfaces. The component
 * side describes buses and holds state, the processor side receives ProcessSetup and then
 * ProcessData blocks, and the controller side deals with parameters and creates the view. The
 * order of virtual methods and of structure fields is the contract itself, so a reordering that
 * still compiles breaks calls across the library boundary.
 */
#pragma once
// Our own declarations of the published VST3 binary interfaces the rack uses or implements.
//
// Layout rules: every interface is a class with plain virtual functions only (no data, no virtual
// destructor), so its table is the three FUnknown slots followed by the interface's own methods in
// their published order. Parameters that the interface documents as references are declared as
// pointers (the same machine representation), so that a host object can check them for null.
// Interface identifiers and result codes follow the platform, as plug-ins built for it lay them
// out: on Windows an identifier is 16 bytes in the COM byte order (first three groups of the
// registry form little-endian, the last eight bytes as written) and the result codes are HRESULT
// values; on every other platform the identifier is the registry form's hex digits in the order
// written (four big-endian 32-bit words) and the result codes are small integers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvel::rack::vst3 {

using tresult = std::int32_t;
using TBool = std::uint8_t;
using char8 = char;
using char16 = char16_t;
using TChar = char16;
using FIDString = const char8*;
using String128 = TChar[128];
using ParamID = std::uint32_t;
using ParamValue = double;
using SpeakerArrangement = std::uint64_t;
using MediaType = std::int32_t;
using BusDirection = std::int32_t;
using IoMode = std::int32_t;
using Sample32 = float;
using Sample64 = double;
using AttrID = const char*;

// kResultOk and kResultTrue share the value 0, so a switch cannot have a case for both.
// kResultFalse is 1, which is not negative: a test such as result >= 0 would take "no" for "yes".
// Compare with kResultOk instead.
inline constexpr tresult kResultOk = 0;
inline constexpr tresult kResultTrue = 0;
inline constexpr tresult kResultFalse = 1;
#ifdef _WIN32
// These values have the top bit set, so the cast turns them into negative 32-bit numbers. On the
// other platforms all the errors but kNoInterface are positive, which means that portable code
// must compare with the named constants and not look at the sign.
inline constexpr tresult kInvalidArgument = static_cast<tresult>(0x80070057u);
inline constexpr tresult kNotImplemented = static_cast<tresult>(0x80004001u);
inline constexpr tresult kNoInterface = static_cast<tresult>(0x80004002u);
inline constexpr tresult kInternalError = static_cast<tresult>(0x80004005u);
inline constexpr tresult kNotInitialized = static_cast<tresult>(0x8000FFFFu);
inline constexpr tresult kOutOfMemory = static_cast<tresult>(0x8007000Eu);
#else
// The numbering here is not the Windows one cut short: kNoInterface is -1 and the others count up
// from 2, following kResultFalse at 1. A raw number saved or sent from one platform therefore has
// no fixed meaning on another.
inline constexpr tresult kNoInterface = -1;
inline constexpr tresult kInvalidArgument = 2;
inline constexpr tresult kNotImplemented = 3;
inline constexpr tresult kInternalError = 4;
inline constexpr tresult kNotInitialized = 5;
inline constexpr tresult kOutOfMemory = 6;
#endif

// Media type and direction are two separate numbers that share the values 0 and 1, and both are
// plain 32-bit integers. The compiler does not notice when the two arguments of getBusCount or
// getBusInfo are swapped.
inline constexpr MediaType kAudio = 0;
inline constexpr MediaType kEvent = 1;
inline constexpr BusDirection kInput = 0;
inline constexpr BusDirection kOutput = 1;
// symbolicSampleSize holds one of these two, and it decides which member of the AudioBusBuffers
// union may be read.
inline constexpr std::int32_t kSample32 = 0;
inline constexpr std::int32_t kSample64 = 1;
inline constexpr std::int32_t kRealtime = 0;
// An arrangement is a bit set with one bit per speaker, so the number of set bits is the channel
// count: 0x80000 has one bit and gives 1, while 3 has two and gives 2. Mono is not the value 1,
// which would be the left speaker alone.
inline constexpr SpeakerArrangement kSpeakerMono = 0x80000;  // the mono (centre) speaker bit
inline constexpr SpeakerArrangement kSpeakerStereo = 3;      // left and right
inline constexpr std::int32_t kIBSeekSet = 0;
inline constexpr std::int32_t kIBSeekCur = 1;
inline constexpr std::int32_t kIBSeekEnd = 2;

// ProcessContext state bits.
inline constexpr std::uint32_t kPlaying = 2;
// The "Valid" bits say which ProcessContext fields carry data. A reader tests the bit before it
// uses the field, for instance kTempoValid before tempo, and a writer that fills a field must also
// set its bit. They are single bits, to be combined with | and tested with &.
inline constexpr std::uint32_t kSystemTimeValid = 256;
inline constexpr std::uint32_t kProjectTimeMusicValid = 512;
inline constexpr std::uint32_t kTempoValid = 1024;
inline constexpr std::uint32_t kTimeSigValid = 8192;
inline constexpr std::uint32_t kContTimeValid = 131072;

// Parameter flags.
inline constexpr std::int32_t kCanAutomate = 1;
// Single bits for ParameterInfo::flags, combined with |; a bypass parameter that can be automated
// has 65536 + 1 = 65537.
inline constexpr std::int32_t kIsReadOnly = 2;
inline constexpr std::int32_t kIsWrapAround = 4;
inline constexpr std::int32_t kIsList = 8;
inline constexpr std::int32_t kIsHidden = 16;
inline constexpr std::int32_t kIsProgramChange = 32768;
inline constexpr std::int32_t kIsBypass = 65536;

// A 16-byte interface or class identifier.
struct Uid {
  // The initialiser makes a default Uid all zero, and it also lets make_uid_in fill the bytes one
  // at a time in a constant expression.
  std::array<std::uint8_t, 16> bytes{};

  // The form in which queryInterface and createInstance take an identifier. It is 16 raw bytes
  // without a terminator, and zero bytes may occur inside, so string functions must not be used on
  // it.
  const char* data() const { return reinterpret_cast<const char*>(bytes.data()); }
  // The other side must point to at least 16 readable bytes. Null simply does not match, so a
  // caller can pass on an unchecked identifier argument.
  bool matches(const void* other) const {
    return other != nullptr && std::memcmp(bytes.data(), other, 16) == 0;
  }
  friend bool operator==(const Uid&, const Uid&) = default;
};

// How an identifier's registry form {AAAAAAAA-BBBB-CCCC-DDDD-DDDDDDDDDDDD} becomes its 16 bytes.
enum class UidLayout {
  com,    // a, b, c little-endian, d's eight bytes in the order written (Windows)
  plain,  // every hex digit pair in the order written (all other platforms)
};
#ifdef _WIN32
// The layout is chosen once for the whole build. Identifiers made in the other layout would still
// compile, but a plug-in's queryInterface would not recognise those whose first three groups
// change with the byte order.
inline constexpr UidLayout native_uid_layout = UidLayout::com;
#else
inline constexpr UidLayout native_uid_layout = UidLayout::plain;
#endif

// The layout is a parameter rather than taken from the platform, so both byte orders can be
// produced on any system. Being constexpr, it lets the identifiers below be compile-time constants
// that static_assert can check.
constexpr Uid make_uid_in(UidLayout layout, std::uint32_t a, std::uint16_t b, std::uint16_t c,
                          std::uint64_t d) {
  Uid u;
  bool com = layout == UidLayout::com;
  // The shift picks which byte of a lands at position i. For a = 0x58E595CC, com shifts by 0, 8,
  // 16, 24 and gives CC 95 E5 58; plain shifts by 24, 16, 8, 0 and gives 58 E5 95 CC.
  for (int i = 0; i < 4; ++i) u.bytes[i] = static_cast<std::uint8_t>(a >> (8 * (com ? i : 3 - i)));
  // b fills bytes 4 and 5, c bytes 6 and 7, each swapped within itself only. With b = 0xDB2D, com
  // stores 2D DB and plain stores DB 2D.
  for (int i = 0; i < 2; ++i) {
    u.bytes[4 + i] = static_cast<std::uint8_t>(b >> (8 * (com ? i : 1 - i)));
    u.bytes[6 + i] = static_cast<std::uint8_t>(c >> (8 * (com ? i : 1 - i)));
  }
  // The last eight bytes go highest first in both layouts, so d does not depend on com:
  // 0x8B6AAF8C36A664E5 starts with 8B at byte 8 and ends with E5 at byte 15.
  for (int i = 0; i < 8; ++i) u.bytes[8 + i] = static_cast<std::uint8_t>(d >> (8 * (7 - i)));
  return u;
}

// An identifier in this platform's layout.
constexpr Uid make_uid(std::uint32_t a, std::uint16_t b, std::uint16_t c, std::uint64_t d) {
  return make_uid_in(native_uid_layout, a, b, c, d);
}

// The same identifier as COM's IUnknown. Its first three groups are zero, so the bytes are equal
// in both layouts.
inline constexpr Uid FUnknown_iid = make_uid(0x00000000, 0x0000, 0x0000, 0xC000000000000046ull);
inline constexpr Uid IHostApplication_iid =
    make_uid(0x58E595CC, 0xDB2D, 0x4969, 0x8B6AAF8C36A664E5ull);
inline constexpr Uid IComponentHandler_iid =
    make_uid(0x93A0BEA3, 0x0BD0, 0x45DB, 0x8E890B0CC1E46AC6ull);
inline constexpr Uid IBStream_iid = make_uid(0xC3BF6EA2, 0x3099, 0x4752, 0x9B6BF9901EE33E9Bull);
inline constexpr Uid IAttributeList_iid =
    make_uid(0x1E5F0AEB, 0xCC7F, 0x4533, 0xA254401138AD5EE4ull);
inline constexpr Uid IMessage_iid = make_uid(0x936F033B, 0xC6C0, 0x47DB, 0xBB0882F813C1E613ull);
inline constexpr Uid IParamValueQueue_iid =
    make_uid(0x01263A18, 0xED07, 0x4F6F, 0x98C9D3564686F9BAull);
inline constexpr Uid IParameterChanges_iid =
    make_uid(0xA4779663, 0x0BB6, 0x4A56, 0xB44384A8466FEB9Dull);
inline constexpr Uid IPlugFrame_iid = make_uid(0x367FAF01, 0xAFA9, 0x4693, 0x8D4DA2A0ED0882A3ull);
inline constexpr Uid IPluginFactory_iid =
    make_uid(0x7A4D811C, 0x5211, 0x4A1F, 0xAED9D2EE0B43BF9Full);
inline constexpr Uid IPluginFactory2_iid =
    make_uid(0x0007B650, 0xF24B, 0x4C0B, 0xA464EDB9F00B2ABBull);
inline constexpr Uid IPluginFactory3_iid =
    make_uid(0x4555A2AB, 0xC123, 0x4E57, 0x9B12291036878931ull);
inline constexpr Uid IPluginBase_iid = make_uid(0x22888DDB, 0x156E, 0x45AE, 0x8358B34808190625ull);
inline constexpr Uid IComponent_iid = make_uid(0xE831FF31, 0xF2D5, 0x4301, 0x928EBBEE25697802ull);
inline constexpr Uid IAudioProcessor_iid =
    make_uid(0x42043F99, 0xB7DA, 0x453C, 0xA569E79D9AAEC33Dull);
inline constexpr Uid IEditController_iid =
    make_uid(0xDCD7BBE3, 0x7742, 0x448D, 0xA874AACC979C759Eull);
inline constexpr Uid IConnectionPoint_iid =
    make_uid(0x70A4156F, 0x6E6E, 0x4026, 0x989148BFAA60D8D1ull);
inline constexpr Uid IPlugView_iid = make_uid(0x5BC32507, 0xD060, 0x49EA, 0xA6151B522B755B29ull);
inline constexpr Uid IPlugViewContentScaleSupport_iid =
    make_uid(0x65ED9690, 0x8AC4, 0x4525, 0x8AADEF7A72EA703Full);

// Checks the byte order on a real identifier: byte 0 depends on the layout (CC or 58), while bytes
// 8 and 15 must be the same in both. A mistake in the shifts would otherwise show only as plug-ins
// refusing interfaces at run time.
static_assert(IHostApplication_iid.bytes[0] ==
                  (native_uid_layout == UidLayout::com ? 0xCC : 0x58) &&
              IHostApplication_iid.bytes[8] == 0x8B && IHostApplication_iid.bytes[15] == 0xE5);

// ---------------------------------------------------------------------------------------------
// Structures

struct PFactoryInfo {
  // Text in these structures sits in fixed arrays inside the record, not behind pointers. A writer
  // has to cut the text so that the terminating zero fits: at most 63 bytes here, and a cut should
  // not split a UTF-8 character.
  char8 vendor[64];
  char8 url[256];
  char8 email[128];
  std::int32_t flags;
};
static_assert(sizeof(PFactoryInfo) == 452);
static_assert(offsetof(PFactoryInfo, url) == 64 && offsetof(PFactoryInfo, email) == 320 &&
              offsetof(PFactoryInfo, flags) == 448);

struct PClassInfo {
  std::uint8_t cid[16];
  std::int32_t cardinality;
  char8 category[32];
  char8 name[64];
};
// 16 + 4 + 32 + 64 = 116 with no padding. These checks stop the build when a changed field would
// move the ones after it, which the other side would go on reading at the old offsets.
static_assert(sizeof(PClassInfo) == 116);
static_assert(offsetof(PClassInfo, cardinality) == 16 && offsetof(PClassInfo, category) == 20 &&
              offsetof(PClassInfo, name) == 52);

// The first four fields repeat PClassInfo at the same offsets, so classFlags starts at 116, where
// PClassInfo ends.
struct PClassInfo2 {
  std::uint8_t cid[16];
  std::int32_t cardinality;
  char8 category[32];
  char8 name[64];
  std::uint32_t classFlags;
  char8 subCategories[128];
  char8 vendor[64];
  char8 version[64];
  char8 sdkVersion[64];
};
static_assert(sizeof(PClassInfo2) == 440);
static_assert(offsetof(PClassInfo2, classFlags) == 116 &&
              offsetof(PClassInfo2, subCategories) == 120 && offsetof(PClassInfo2, vendor) == 248 &&
              offsetof(PClassInfo2, version) == 312 && offsetof(PClassInfo2, sdkVersion) == 376);

// PClassInfo2 with its names in UTF-16 (the category and subcategories stay 8-bit).
struct PClassInfoW {
  // The array lengths count characters, not bytes. A 64-character char16 name takes 128 bytes, so
  // classFlags moves from 116 to 52 + 128 = 180.
  std::uint8_t cid[16];
  std::int32_t cardinality;
  char8 category[32];
  char16 name[64];
  std::uint32_t classFlags;
  char8 subCategories[128];
  char16 vendor[64];
  char16 version[64];
  char16 sdkVersion[64];
};
static_assert(sizeof(PClassInfoW) == 696);
static_assert(offsetof(PClassInfoW, category) == 20 && offsetof(PClassInfoW, name) == 52 &&
              offsetof(PClassInfoW, classFlags) == 180 &&
              offsetof(PClassInfoW, subCategories) == 184 && offsetof(PClassInfoW, vendor) == 312 &&
              offsetof(PClassInfoW, version) == 440 && offsetof(PClassInfoW, sdkVersion) == 568);

// The name takes 128 * 2 = 256 bytes, which puts busType at 12 + 256 = 268.
struct BusInfo {
  MediaType mediaType;
  BusDirection direction;
  std::int32_t channelCount;
  String128 name;
  std::int32_t busType;
  std::uint32_t flags;
};
static_assert(sizeof(BusInfo) == 276);
static_assert(offsetof(BusInfo, name) == 12 && offsetof(BusInfo, busType) == 268 &&
              offsetof(BusInfo, flags) == 272);

struct RoutingInfo {
  MediaType mediaType;
  std::int32_t busIndex;
  std::int32_t channel;
};
static_assert(sizeof(RoutingInfo) == 12);

// The three strings end at 4 + 3 * 256 = 772 and stepCount fills 772 to 775, so the double lands
// on 776, a multiple of 8, without padding. Another 32-bit field before it would shift it by 8
// bytes, not 4.
struct ParameterInfo {
  // The id is the parameter's lasting name in the other calls, and it need not equal the index
  // passed to getParameterInfo.
  ParamID id;
  String128 title;
  String128 shortTitle;
  String128 units;
  // Counts steps, not values: 0 means continuous, 1 a switch with two states, and n gives n + 1
  // values.
  std::int32_t stepCount;
  ParamValue defaultNormalizedValue;
  std::int32_t unitId;
  std::int32_t flags;
};
static_assert(sizeof(ParameterInfo) == 792);
static_assert(offsetof(ParameterInfo, title) == 4 && offsetof(ParameterInfo, shortTitle) == 260 &&
              offsetof(ParameterInfo, units) == 516 && offsetof(ParameterInfo, stepCount) == 772 &&
              offsetof(ParameterInfo, defaultNormalizedValue) == 776 &&
              offsetof(ParameterInfo, unitId) == 784 && offsetof(ParameterInfo, flags) == 788);

// Three 32-bit fields end at 12, and four bytes of padding bring sampleRate to 16.
struct ProcessSetup {
  std::int32_t processMode;
  std::int32_t symbolicSampleSize;
  std::int32_t maxSamplesPerBlock;
  double sampleRate;
};
static_assert(sizeof(ProcessSetup) == 24 && offsetof(ProcessSetup, maxSamplesPerBlock) == 8 &&
              offsetof(ProcessSetup, sampleRate) == 16);

struct AudioBusBuffers {
  std::int32_t numChannels;
  // One bit per channel, the lowest for channel 0; a set bit marks that channel as silent.
  std::uint64_t silenceFlags;
  // Both members are the same pointer, an array of numChannels channel pointers. Nothing in this
  // record tells which type applies; that comes from symbolicSampleSize in ProcessData.
  union {
    Sample32** channelBuffers32;
    Sample64** channelBuffers64;
  };
};
static_assert(sizeof(AudioBusBuffers) == 24 && offsetof(AudioBusBuffers, silenceFlags) == 8 &&
              offsetof(AudioBusBuffers, channelBuffers32) == 16);

struct Chord {
  std::uint8_t keyNote;
  std::uint8_t rootNote;
  std::int16_t chordMask;
};
static_assert(sizeof(Chord) == 4);

struct FrameRate {
  std::uint32_t framesPerSecond;
  std::uint32_t flags;
};
static_assert(sizeof(FrameRate) == 8);

// Holds padding in two places: four bytes after state, so that sampleRate sits at 8, and four at
// the end, since samplesToNextClock ends at 108 and the 8-byte alignment rounds the size up to
// 112.
struct ProcessContext {
  std::uint32_t state;
  double sampleRate;
  std::int64_t projectTimeSamples;
  std::int64_t systemTime;
  std::int64_t continousTimeSamples;
  double projectTimeMusic;
  double barPositionMusic;
  double cycleStartMusic;
  double cycleEndMusic;
  double tempo;
  std::int32_t timeSigNumerator;
  std::int32_t timeSigDenominator;
  Chord chord;
  std::int32_t smpteOffsetSubframes;
  FrameRate frameRate;
  std::int32_t samplesToNextClock;
};
static_assert(sizeof(ProcessContext) == 112);
static_assert(offsetof(ProcessContext, sampleRate) == 8 &&
              offsetof(ProcessContext, projectTimeSamples) == 16 &&
              offsetof(ProcessContext, systemTime) == 24 &&
              offsetof(ProcessContext, continousTimeSamples) == 32 &&
              offsetof(ProcessContext, projectTimeMusic) == 40 &&
              offsetof(ProcessContext, tempo) == 72 &&
              offsetof(ProcessContext, timeSigNumerator) == 80 &&
              offsetof(ProcessContext, chord) == 88 &&
              offsetof(ProcessContext, smpteOffsetSubframes) == 92 &&
              offsetof(ProcessContext, frameRate) == 96 &&
              offsetof(ProcessContext, samplesToNextClock) == 104);

// Stores edges, not a size: the width is right - left and the height is bottom - top.
struct ViewRect {
  std::int32_t left;
  std::int32_t top;
  std::int32_t right;
  std::int32_t bottom;
};
static_assert(sizeof(ViewRect) == 16);

// ProcessData holds only pointers to these two, so their names are enough at this point.
// IEventList stays an incomplete type in this header: its pointer can be passed on, but not called
// through.
class IParameterChanges;
class IEventList;

struct ProcessData {
  std::int32_t processMode;
  std::int32_t symbolicSampleSize;
  std::int32_t numSamples;
  std::int32_t numInputs;
  std::int32_t numOutputs;
  AudioBusBuffers* inputs;
  AudioBusBuffers* outputs;
  IParameterChanges* inputParameterChanges;
  IParameterChanges* outputParameterChanges;
  IEventList* inputEvents;
  IEventList* outputEvents;
  ProcessContext* processContext;
};
// Five 32-bit fields and four bytes of padding make 24, and seven pointers of 8 bytes bring it to
// 80. With 4-byte pointers the sum differs, so this check also limits the header to 64-bit builds.
static_assert(sizeof(ProcessData) == 80);
static_assert(offsetof(ProcessData, numOutputs) == 16 && offsetof(ProcessData, inputs) == 24 &&
              offsetof(ProcessData, outputs) == 32 &&
              offsetof(ProcessData, inputParameterChanges) == 40 &&
              offsetof(ProcessData, outputParameterChanges) == 48 &&
              offsetof(ProcessData, inputEvents) == 56 &&
              offsetof(ProcessData, outputEvents) == 64 &&
              offsetof(ProcessData, processContext) == 72);

// ---------------------------------------------------------------------------------------------
// Interfaces (slot order as published)

class FUnknown {
 public:
  // On success the pointer written to obj carries a reference that the caller must release. With
  // multiple inheritance it may differ from the pointer the call was made on, so it must be used
  // as the type asked for and no other.
  virtual tresult queryInterface(const char* iid, void** obj) = 0;
  virtual std::uint32_t addRef() = 0;
  // The way to give up an object. There is no virtual destructor, so delete through an interface
  // pointer would be undefined behaviour, and the memory belongs to the library that made it
  // anyway.
  virtual std::uint32_t release() = 0;
};

class IBStream : public FUnknown {
 public:
  // A read can deliver fewer bytes than asked for, so a loop should go by numBytesRead and stop at
  // 0.
  virtual tresult read(void* buffer, std::int32_t numBytes, std::int32_t* numBytesRead) = 0;
  // The buffer is not const in the published signature, so writing constant data needs a
  // const_cast at the call.
  virtual tresult write(void* buffer, std::int32_t numBytes, std::int32_t* numBytesWritten) = 0;
  virtual tresult seek(std::int64_t pos, std::int32_t mode, std::int64_t* result) = 0;
  virtual tresult tell(std::int64_t* pos) = 0;
};

class IAttributeList : public FUnknown {
 public:
  virtual tresult setInt(AttrID id, std::int64_t value) = 0;
  virtual tresult getInt(AttrID id, std::int64_t* value) = 0;
  virtual tresult setFloat(AttrID id, double value) = 0;
  virtual tresult getFloat(AttrID id, double* value) = 0;
  virtual tresult setString(AttrID id, const TChar* string) = 0;
  // The size is in bytes, although the buffer holds 16-bit characters: a String128 is passed as
  // 256, not 128.
  virtual tresult getString(AttrID id, TChar* string, std::uint32_t sizeInBytes) = 0;
  virtual tresult setBinary(AttrID id, const void* data, std::uint32_t sizeInBytes) = 0;
  // Unlike getString, this hands back a pointer to the data instead of filling a buffer of the
  // caller's.
  virtual tresult getBinary(AttrID id, const void** data, std::uint32_t* sizeInBytes) = 0;
};

class IMessage : public FUnknown {
 public:
  virtual FIDString getMessageID() = 0;
  virtual void setMessageID(FIDString id) = 0;
  virtual IAttributeList* getAttributes() = 0;
};

class IConnectionPoint : public FUnknown {
 public:
  virtual tresult connect(IConnectionPoint* other) = 0;
  virtual tresult disconnect(IConnectionPoint* other) = 0;
  virtual tresult notify(IMessage* message) = 0;
};

class IHostApplication : public FUnknown {
 public:
  virtual tresult getName(TChar* name) = 0;  // String128
  virtual tresult createInstance(const char* cid, const char* iid, void** obj) = 0;
};

class IComponentHandler : public FUnknown {
 public:
  // One gesture is beginEdit, any number of performEdit calls, then endEdit, all with the same id.
  // A missing endEdit leaves the host believing that the user still holds the control.
  virtual tresult beginEdit(ParamID id) = 0;
  virtual tresult performEdit(ParamID id, ParamValue valueNormalized) = 0;
  virtual tresult endEdit(ParamID id) = 0;
  virtual tresult restartComponent(std::int32_t flags) = 0;
};

class IParamValueQueue : public FUnknown {
 public:
  virtual ParamID getParameterId() = 0;
  virtual std::int32_t getPointCount() = 0;
  // The offset counts samples from the start of the current block, and the value is normalized to
  // 0 to 1.
  virtual tresult getPoint(std::int32_t index, std::int32_t* sampleOffset, ParamValue* value) = 0;
  virtual tresult addPoint(std::int32_t sampleOffset, ParamValue value, std::int32_t* index) = 0;
};

class IParameterChanges : public FUnknown {
 public:
  virtual std::int32_t getParameterCount() = 0;
  virtual IParamValueQueue* getParameterData(std::int32_t index) = 0;
  // The id is a reference in the published interface, hence a pointer here; index is an output.
  virtual IParamValueQueue* addParameterData(const ParamID* id, std::int32_t* index) = 0;
};

// IPlugFrame and IPlugView refer to each other, so one of the names must be declared first.
class IPlugView;

class IPlugFrame : public FUnknown {
 public:
  virtual tresult resizeView(IPlugView* view, ViewRect* newSize) = 0;
};

class IPlugView : public FUnknown {
 public:
  virtual tresult isPlatformTypeSupported(FIDString type) = 0;
  // The meaning of parent depends on type, so the type is asked about with isPlatformTypeSupported
  // first. A successful call is paired with removed(), made before the parent window goes away.
  virtual tresult attached(void* parent, FIDString type) = 0;
  virtual tresult removed() = 0;
  virtual tresult onWheel(float distance) = 0;
  virtual tresult onKeyDown(char16 key, std::int16_t keyCode, std::int16_t modifiers) = 0;
  virtual tresult onKeyUp(char16 key, std::int16_t keyCode, std::int16_t modifiers) = 0;
  virtual tresult getSize(ViewRect* size) = 0;
  virtual tresult onSize(ViewRect* newSize) = 0;
  virtual tresult onFocus(TBool state) = 0;
  virtual tresult setFrame(IPlugFrame* frame) = 0;
  virtual tresult canResize() = 0;
  virtual tresult checkSizeConstraint(ViewRect* rect) = 0;
};

class IPlugViewContentScaleSupport : public FUnknown {
 public:
  virtual tresult setContentScaleFactor(float factor) = 0;
};

#ifndef _WIN32
// The host's run loop on Linux, where there is no system one: a view asks its frame for it and
// registers the descriptors it wants to hear about (its own display connection) and its timers;
// the host calls them back on the thread the view lives on.
namespace linux_ui {
using FileDescriptor = int;
using TimerInterval = std::uint64_t;  // milliseconds

// Has a single slot after the three of FUnknown. The descriptor is passed in, so one handler can
// serve several and tell them apart.
class IEventHandler : public FUnknown {
 public:
  virtual void onFDIsSet(FileDescriptor fd) = 0;
};

class ITimerHandler : public FUnknown {
 public:
  virtual void onTimer() = 0;
};

class IRunLoop : public FUnknown {
 public:
  virtual tresult registerEventHandler(IEventHandler* handler, FileDescriptor fd) = 0;
  // Takes the handler alone, without a descriptor, so it cannot name one of several registrations
  // of the same handler.
  virtual tresult unregisterEventHandler(IEventHandler* handler) = 0;
  virtual tresult registerTimer(ITimerHandler* handler, TimerInterval milliseconds) = 0;
  virtual tresult unregisterTimer(ITimerHandler* handler) = 0;
};

// This block is compiled only off Windows, so these identifiers always come out in the plain
// layout.
inline constexpr Uid IEventHandler_iid =
    make_uid(0x561E65C9, 0x13A0, 0x496F, 0x813A2C35654D7983ull);
inline constexpr Uid ITimerHandler_iid =
    make_uid(0x10BDD94F, 0x4142, 0x4774, 0x821FAD8FECA72CA9ull);
inline constexpr Uid IRunLoop_iid = make_uid(0x18C35366, 0x9776, 0x4F1A, 0x9C5B83857A871389ull);
}  // namespace linux_ui
#endif

class IPluginFactory : public FUnknown {
 public:
  virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
  virtual std::int32_t countClasses() = 0;
  virtual tresult getClassInfo(std::int32_t index, PClassInfo* info) = 0;
  virtual tresult createInstance(FIDString cid, FIDString iid, void** obj) = 0;
};

// Derives from IPluginFactory and adds its method at the end of the table, at index 7 after three
// FUnknown slots and four factory slots. A pointer to it therefore also works as an
// IPluginFactory, which would fail if a method were put in between.
class IPluginFactory2 : public IPluginFactory {
 public:
  virtual tresult getClassInfo2(std::int32_t index, PClassInfo2* info) = 0;
};

class IPluginFactory3 : public IPluginFactory2 {
 public:
  virtual tresult getClassInfoUnicode(std::int32_t index, PClassInfoW* info) = 0;
  // The context is a plain FUnknown, which a plug-in queries for what it needs, such as
  // IHostApplication.
  virtual tresult setHostContext(FUnknown* context) = 0;
};

// IComponent and IEditController each inherit this without virtual inheritance. An object with
// both, such as Vst2Plugin, contains two IPluginBase parts, and a conversion to IPluginBase or
// FUnknown must name the face it goes through, or it is ambiguous.
class IPluginBase : public FUnknown {
 public:
  virtual tresult initialize(FUnknown* context) = 0;
  virtual tresult terminate() = 0;
};

class IComponent : public IPluginBase {
 public:
  // Writes 16 raw bytes, so the caller's buffer must have room for them.
  virtual tresult getControllerClassId(char* classId) = 0;  // TUID out
  virtual tresult setIoMode(IoMode mode) = 0;
  virtual std::int32_t getBusCount(MediaType type, BusDirection dir) = 0;
  virtual tresult getBusInfo(MediaType type, BusDirection dir, std::int32_t index,
                             BusInfo* bus) = 0;
  virtual tresult getRoutingInfo(RoutingInfo* inInfo, RoutingInfo* outInfo) = 0;
  virtual tresult activateBus(MediaType type, BusDirection dir, std::int32_t index,
                              TBool state) = 0;
  virtual tresult setActive(TBool state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
};

class IAudioProcessor : public FUnknown {
 public:
  // The two arrays have numIns and numOuts entries, one arrangement per bus, not per channel.
  virtual tresult setBusArrangements(SpeakerArrangement* inputs, std::int32_t numIns,
                                     SpeakerArrangement* outputs, std::int32_t numOuts) = 0;
  virtual tresult getBusArrangement(BusDirection dir, std::int32_t index,
                                    SpeakerArrangement* arr) = 0;
  virtual tresult canProcessSampleSize(std::int32_t symbolicSampleSize) = 0;
  virtual std::uint32_t getLatencySamples() = 0;
  // Gives the largest block and the sample rate before setActive(true), so that buffers can be
  // allocated outside process.
  virtual tresult setupProcessing(ProcessSetup* setup) = 0;
  virtual tresult setProcessing(TBool state) = 0;
  // Runs on the audio thread, where locks and allocation risk a dropout. numSamples varies from
  // call to call up to maxSamplesPerBlock, and may be 0 when only parameter changes are passed.
  virtual tresult process(ProcessData* data) = 0;
  virtual std::uint32_t getTailSamples() = 0;
};

class IEditController : public IPluginBase {
 public:
  virtual tresult setComponentState(IBStream* state) = 0;
  // Same signature as IComponent::setState but a slot in another table. A class deriving from both
  // directly could give them only one shared body.
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
  virtual std::int32_t getParameterCount() = 0;
  // Takes a position from 0 to getParameterCount() - 1, whereas the calls below take the ParamID
  // found in the record; mixing them up compiles, as both are 32-bit integers.
  virtual tresult getParameterInfo(std::int32_t paramIndex, ParameterInfo* info) = 0;
  virtual tresult getParamStringByValue(ParamID id, ParamValue valueNormalized,
                                        TChar* string) = 0;  // String128
  virtual tresult getParamValueByString(ParamID id, TChar* string, ParamValue* valueNormalized) = 0;
  virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue valueNormalized) = 0;
  virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;
  virtual ParamValue getParamNormalized(ParamID id) = 0;
  virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;
  virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
  // The view returned carries a reference owned by the caller; null means that there is no editor.
  virtual IPlugView* createView(FIDString name) = 0;
};

// Interfaces are pure tables: one pointer each, no data.
static_assert(sizeof(FUnknown) == sizeof(void*) && sizeof(IPluginFactory2) == sizeof(void*) &&
              sizeof(IPluginFactory3) == sizeof(void*) && sizeof(IComponent) == sizeof(void*) &&
              sizeof(IEditController) == sizeof(void*));

}  // namespace quorvel::rack::vst3
