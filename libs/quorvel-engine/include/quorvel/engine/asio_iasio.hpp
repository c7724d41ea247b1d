#pragma once
// Our own declaration of the ASIO driver interface (IASIO), its records and its callback table.
//
// ASIO drivers are in-process COM objects. On Windows x64 the interface is a plain COM vtable (one
// calling convention on x64), and the ASIO `long` is 32 bits wide, so every integer here is a
// fixed-width 32-bit type. The sizes and offsets that the binary interface fixes are checked below.
// The interface has no virtual destructor: its lifetime is COM's AddRef/Release.
#include <cstddef>
#include <cstdint>

namespace quorvel::engine::iasio {

using AsioBool = std::int32_t;
using AsioResult = std::int32_t;  // ASE_OK = 0
using AsioSampleType = std::int32_t;

inline constexpr AsioResult ase_ok = 0;

// 128-bit COM class / interface id.
struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16);

struct ChannelInfo {
  std::int32_t channel;        // in
  AsioBool is_input;           // in
  AsioBool is_active;          // out
  std::int32_t channel_group;  // out
  AsioSampleType type;         // out
  char name[32];               // out, zero-terminated when shorter
};
static_assert(sizeof(ChannelInfo) == 52);
static_assert(offsetof(ChannelInfo, type) == 16);
static_assert(offsetof(ChannelInfo, name) == 20);

struct BufferInfo {
  AsioBool is_input;
  std::int32_t channel_num;
  void* buffers[2];  // written by the driver in createBuffers
};
static_assert(sizeof(BufferInfo) == 4 + 4 + 2 * sizeof(void*));
static_assert(offsetof(BufferInfo, buffers) == 8);

// 64-bit values the interface passes as a pair of 32-bit halves.
struct Samples64 {
  std::uint32_t hi;
  std::uint32_t lo;
};
static_assert(sizeof(Samples64) == 8);

struct ClockSource {
  std::int32_t index;
  std::int32_t associated_channel;
  std::int32_t associated_group;
  AsioBool is_current_source;
  char name[32];
};
static_assert(sizeof(ClockSource) == 48);

// The time record is passed through unchanged; its contents are never read here.
struct Time;

struct Callbacks {
  void (*buffer_switch)(std::int32_t double_buffer_index, AsioBool direct_process);
  void (*sample_rate_did_change)(double rate);
  std::int32_t (*asio_message)(std::int32_t selector, std::int32_t value, void* message,
                               double* opt);
  Time* (*buffer_switch_time_info)(Time* params, std::int32_t double_buffer_index,
                                   AsioBool direct_process);
};
static_assert(sizeof(Callbacks) == 4 * sizeof(void*));

// IUnknown's three slots, then the driver operations in the interface's order.
class IAsio {
 public:
  virtual std::int32_t query_interface(const Guid& iid, void** object) = 0;
  virtual std::uint32_t add_ref() = 0;
  virtual std::uint32_t release() = 0;

  virtual AsioBool init(void* system_handle) = 0;
  virtual void get_driver_name(char* name) = 0;  // 32 bytes by convention; we pass 64
  virtual std::int32_t get_driver_version() = 0;
  virtual void get_error_message(char* text) = 0;  // up to 124 bytes; we pass 128
  virtual AsioResult start() = 0;
  virtual AsioResult stop() = 0;
  virtual AsioResult get_channels(std::int32_t* inputs, std::int32_t* outputs) = 0;
  virtual AsioResult get_latencies(std::int32_t* input, std::int32_t* output) = 0;
  virtual AsioResult get_buffer_size(std::int32_t* min, std::int32_t* max, std::int32_t* preferred,
                                     std::int32_t* granularity) = 0;
  virtual AsioResult can_sample_rate(double rate) = 0;
  virtual AsioResult get_sample_rate(double* rate) = 0;
  virtual AsioResult set_sample_rate(double rate) = 0;
  virtual AsioResult get_clock_sources(ClockSource* clocks, std::int32_t* count) = 0;
  virtual AsioResult set_clock_source(std::int32_t reference) = 0;
  virtual AsioResult get_sample_position(Samples64* position, Samples64* time_stamp) = 0;
  virtual AsioResult get_channel_info(ChannelInfo* info) = 0;
  virtual AsioResult create_buffers(BufferInfo* infos, std::int32_t count,
                                    std::int32_t buffer_frames, const Callbacks* callbacks) = 0;
  virtual AsioResult dispose_buffers() = 0;
  virtual AsioResult control_panel() = 0;
  virtual AsioResult future(std::int32_t selector, void* option) = 0;
  virtual AsioResult output_ready() = 0;

 protected:
  IAsio() = default;
  IAsio(const IAsio&) = default;
  IAsio& operator=(const IAsio&) = default;
  ~IAsio() = default;  // never deleted through this interface
};

// ASIO sample type codes the engine converts.
inline constexpr AsioSampleType int16_lsb = 16;
inline constexpr AsioSampleType int24_lsb = 17;
inline constexpr AsioSampleType int32_lsb = 18;
inline constexpr AsioSampleType float32_lsb = 19;
inline constexpr AsioSampleType int32_lsb24 = 27;

}  // namespace quorvel::engine::iasio
