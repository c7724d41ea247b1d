#pragma once
// The console's USB protocol library: lists the attached units, opens one, reads its USB
// properties and driver version, and sends framed requests one at a time, each waiting (a bounded
// number of reads) for its answer. It works through the vendor's driver API (tusbaudio.hpp).
//
// Frame: a 16-byte little-endian header (request id u32, body length u16, command index u16, eight
// zero bytes) and the body. A reset (id 0, index 0) sets the unit's index to 0; every other request
// carries the previous index plus one; 0xFFFF means unset and makes the next request go after a
// reset. Answers are untrusted: their id, index and length are checked, and a bad or lost answer
// fails the request and leaves the index unset, so the next request starts with a reset.
//
// Every call into the vendor's library runs under a guard: a C++ exception thrown inside it becomes
// the error "GoXLR driver API panicked during {}". (MinGW builds cannot catch the structured
// exceptions of Windows, so an access violation inside the vendor library still ends the process.)
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/goxlr/notices.hpp"
#include "quorvel/goxlr/tusbaudio.hpp"

namespace quorvel::goxlr {

struct UsbError {
  std::string text;
  bool panicked = false;  // a vendor call threw; `text` is the "panicked during" text
  friend bool operator==(const UsbError&, const UsbError&) = default;
};

template <class T>
using UsbResult = std::expected<T, UsbError>;

std::string panic_text(std::string_view during);

struct UnitAddress {
  std::optional<std::string> identifier;
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  friend bool operator==(const UnitAddress&, const UnitAddress&) = default;
};

struct UsbProperties {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};

struct DriverVersion {
  std::vector<std::uint32_t> parts;  // major, minor, then patch and build where given
};

inline constexpr std::size_t frame_header_size = 16;
inline constexpr std::size_t max_answer_size = 1040;
inline constexpr std::size_t max_answer_body = 1024;
inline constexpr std::uint16_t index_unset = 0xFFFF;

// The request's frame: header and body.
std::vector<std::uint8_t> encode_frame(std::uint32_t id, std::uint16_t index,
                                       std::span<const std::uint8_t> body);

struct FrameHeader {
  std::uint32_t id = 0;
  std::uint16_t length = 0;
  std::uint16_t index = 0;
};
std::optional<FrameHeader> decode_header(std::span<const std::uint8_t> bytes);

// Below the framing: one unit's two control transfers.
class UnitTransport {
 public:
  virtual ~UnitTransport() = default;
  // Class/vendor request 2 with the frame.
  virtual UsbResult<void> send(std::span<const std::uint8_t> frame) = 0;
  // Class/vendor request 3, at most `max` bytes; empty while the unit has no answer ready.
  virtual UsbResult<std::vector<std::uint8_t>> receive(std::size_t max) = 0;
};

// Framing and the command index of one unit; one request at a time.
class Framer {
 public:
  // How many reads a request makes for its answer, and what runs between two of them.
  static constexpr int answer_reads = 50;
  explicit Framer(UnitTransport& transport, std::function<void()> between_reads = {});

  // Sends the reset request and sets the index to 0.
  UsbResult<void> reset();
  // Sends a request (after a reset when the index is unset) and returns the answer's body.
  UsbResult<std::vector<std::uint8_t>> request(std::uint32_t id,
                                               std::span<const std::uint8_t> body);
  std::uint16_t index() const { return index_; }

 private:
  UsbResult<std::vector<std::uint8_t>> exchange(std::uint32_t id, std::uint16_t index,
                                                std::span<const std::uint8_t> body);
  UnitTransport& transport_;
  std::function<void()> between_reads_;
  std::mutex mutex_;
  std::uint16_t index_ = index_unset;
};

// What the back-end uses of one open unit.
class UsbUnit {
 public:
  virtual ~UsbUnit() = default;
  virtual UsbResult<UsbProperties> properties() = 0;
  virtual UsbResult<DriverVersion> driver_version() = 0;
  // The name the unit is known by from now on (logs of the library).
  virtual void set_identifier(std::string identifier) = 0;
  // One framed request; the answer's body.
  virtual UsbResult<std::vector<std::uint8_t>> request(std::uint32_t id,
                                                       std::span<const std::uint8_t> body) = 0;
};

struct Disconnect {};
struct InputChanged {};

class UsbLibrary {
 public:
  virtual ~UsbLibrary() = default;
  virtual UsbResult<std::vector<UnitAddress>> list_units() = 0;
  // Opens the unit and sends the reset. The library keeps the two senders and reports on them.
  virtual UsbResult<std::unique_ptr<UsbUnit>> open(const UnitAddress& address,
                                                   NoticeSender<Disconnect> disconnect,
                                                   NoticeSender<InputChanged> input) = 0;
};

struct TusbLibraryOptions {
  // Reads the units' notifications on a thread of the library; off, only pump() reads them.
  bool notification_thread = true;
  // Runs between two reads for an answer (a short sleep by default).
  std::function<void()> between_reads;
};

// The protocol library over a vendor API table. Fails when the API's version does not fit.
UsbResult<std::shared_ptr<class TusbLibrary>> make_tusb_library(const TusbApi& api,
                                                                TusbLibraryOptions options = {});

class TusbLibrary final : public UsbLibrary, public std::enable_shared_from_this<TusbLibrary> {
 public:
  TusbLibrary(const TusbApi& api, TusbLibraryOptions options);
  ~TusbLibrary() override;
  TusbLibrary(const TusbLibrary&) = delete;
  TusbLibrary& operator=(const TusbLibrary&) = delete;

  UsbResult<std::vector<UnitAddress>> list_units() override;
  UsbResult<std::unique_ptr<UsbUnit>> open(const UnitAddress& address,
                                           NoticeSender<Disconnect> disconnect,
                                           NoticeSender<InputChanged> input) override;
  // Reads every open unit's pending notifications once and passes them on; true while a unit is
  // open and not gone.
  bool pump();

  const TusbApi& api() const { return api_; }
  // The error of a failed vendor call: "{call} failed: {status text} (0x{status})".
  std::string status_error(std::string_view call, TusbStatus status) const;

 private:
  friend class TusbUnit;
  struct Watch {
    TusbHandle handle;
    NoticeSender<Disconnect> disconnect;
    NoticeSender<InputChanged> input;
    bool gone = false;
  };
  void unwatch(TusbHandle handle);
  void start_thread();

  TusbApi api_;
  TusbLibraryOptions options_;
  std::mutex watch_mutex_;
  std::vector<Watch> watches_;
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

}  // namespace quorvel::goxlr
