#pragma once
// The objects the host implements for plug-ins, and the reference-counted pointer the rack holds
// plug-in interfaces in.
//
// Object model: each object is one heap block deriving from the interfaces it presents. All
// interfaces share one atomic 64-bit count that starts at 1 (the creator's reference); the object
// deletes itself when the count reaches zero. Every method is noexcept: an exception escaping a
// body ends the process instead of unwinding into plug-in code.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/base/spsc_ring.hpp"
#include "quorvel/rack/vst3.hpp"

namespace quorvel::rack {

// Owning pointer to one reference of a COM-style interface.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller already owns.
  static ComPtr adopt(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  // Adds a reference of its own.
  static ComPtr share(T* p) {
    if (p) p->addRef();
    return adopt(p);
  }
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->addRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() { reset(); }

  // Lets go of the reference. The object may be a plug-in's: whatever its release throws stays
  // here (false then), so that no destructor lets a plug-in's fault out.
  bool reset() noexcept {
    T* p = std::exchange(p_, nullptr);
    if (!p) return true;
    try {
      p->release();
      return true;
    } catch (...) {
      return false;
    }
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* detach() { return std::exchange(p_, nullptr); }
  // Out-pointer for calls that return a new reference.
  void** put() {
    reset();
    return reinterpret_cast<void**>(&p_);
  }

  // Asks the object for another interface; empty when it does not answer kResultOk with a pointer.
  template <class U>
  ComPtr<U> query(const vst3::Uid& iid) const {
    ComPtr<U> out;
    if (!p_) return out;
    void* obj = nullptr;
    vst3::tresult r = vst3::kNoInterface;
    try {
      r = p_->queryInterface(iid.data(), &obj);
    } catch (...) {
      return out;  // a plug-in that throws here answers no interface
    }
    if (r == vst3::kResultOk && obj) return ComPtr<U>::adopt(static_cast<U*>(obj));
    return out;
  }

 private:
  T* p_ = nullptr;
};

// Shared count and FUnknown plumbing for host objects. Derived supplies
// `void* find_interface(const void* iid)` returning the pointer for that identifier or null.
template <class Derived, class... Interfaces>
class ComObject : public Interfaces... {
 public:
  vst3::tresult queryInterface(const char* iid, void** obj) noexcept override {
    void* p = iid ? static_cast<Derived*>(this)->find_interface(iid) : nullptr;
    if (!p) return vst3::kNoInterface;
    if (!obj) return vst3::kInvalidArgument;  // no place for the reference: none is added
    add_ref();
    *obj = p;
    return vst3::kResultOk;
  }
  std::uint32_t addRef() noexcept override { return add_ref(); }
  std::uint32_t release() noexcept override {
    std::uint64_t left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete static_cast<Derived*>(this);
    return static_cast<std::uint32_t>(left);
  }

 protected:
  ComObject() = default;
  ~ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

 private:
  std::uint32_t add_ref() {
    return static_cast<std::uint32_t>(count_.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  std::atomic<std::uint64_t> count_{1};
};

// ---------------------------------------------------------------------------------------------

class HostApplication final : public ComObject<HostApplication, vst3::IHostApplication> {
 public:
  // Made with one reference, owned by the caller.
  static HostApplication* make(std::string host_name);

  vst3::tresult getName(vst3::TChar* name) noexcept override;
  vst3::tresult createInstance(const char* cid, const char* iid, void** obj) noexcept override;

  void* find_interface(const void* iid);
  const std::string& host_name() const { return host_name_; }

 private:
  friend class ComObject<HostApplication, vst3::IHostApplication>;
  explicit HostApplication(std::string name) : host_name_(std::move(name)) {}
  ~HostApplication() = default;
  std::string host_name_;
};

struct ParamEdit {
  vst3::ParamID id = 0;
  double value = 0.0;
  friend bool operator==(const ParamEdit&, const ParamEdit&) = default;
};

class ComponentHandler final : public ComObject<ComponentHandler, vst3::IComponentHandler> {
 public:
  static ComponentHandler* make();

  vst3::tresult beginEdit(vst3::ParamID id) noexcept override;
  vst3::tresult performEdit(vst3::ParamID id, vst3::ParamValue value) noexcept override;
  vst3::tresult endEdit(vst3::ParamID id) noexcept override;
  vst3::tresult restartComponent(std::int32_t flags) noexcept override;

  void* find_interface(const void* iid);

  // Owner side: everything reported since the last take, in the order the plug-in made it.
  std::vector<ParamEdit> take_edits();
  std::uint32_t take_restart_flags();

  // The processing side marks the thread that is inside the plug-in's process call, so that
  // edits made from that thread go through a bounded lock-free ring instead of the mutex.
  void enter_processing();
  void leave_processing();
  // Edits from the processing thread that did not fit into the ring.
  std::uint64_t dropped_audio_edits() const { return dropped_.load(std::memory_order_relaxed); }

  static constexpr std::size_t audio_edit_capacity = 1024;

 private:
  friend class ComObject<ComponentHandler, vst3::IComponentHandler>;
  ComponentHandler();
  ~ComponentHandler() = default;

  struct Edit {
    std::uint64_t seq = 0;
    vst3::ParamID id = 0;
    double value = 0.0;
  };
  std::mutex mutex_;
  std::vector<Edit> edits_;  // edits from every other thread
  // Edits from inside the process call: written there, read by take_edits.
  base::SpscProducer<Edit> audio_edits_in_;
  base::SpscConsumer<Edit> audio_edits_out_;
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint32_t> restart_flags_{0};
  std::atomic<std::thread::id> processing_thread_{};
};

class MemoryStream final : public ComObject<MemoryStream, vst3::IBStream> {
 public:
  static MemoryStream* make(std::vector<std::uint8_t> bytes = {});

  vst3::tresult read(void* buffer, std::int32_t numBytes,
                     std::int32_t* numBytesRead) noexcept override;
  vst3::tresult write(void* buffer, std::int32_t numBytes,
                      std::int32_t* numBytesWritten) noexcept override;
  vst3::tresult seek(std::int64_t pos, std::int32_t mode, std::int64_t* result) noexcept override;
  vst3::tresult tell(std::int64_t* pos) noexcept override;

  void* find_interface(const void* iid);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take_bytes() { return std::move(bytes_); }
  std::uint64_t position() const { return position_; }
  void rewind() { position_ = 0; }

 private:
  friend class ComObject<MemoryStream, vst3::IBStream>;
  explicit MemoryStream(std::vector<std::uint8_t> b) : bytes_(std::move(b)) {}
  ~MemoryStream() = default;
  std::vector<std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

using AttributeValue =
    std::variant<std::int64_t, double, std::u16string, std::vector<std::uint8_t>>;

class AttributeList final : public ComObject<AttributeList, vst3::IAttributeList> {
 public:
  static AttributeList* make();

  vst3::tresult setInt(vst3::AttrID id, std::int64_t value) noexcept override;
  vst3::tresult getInt(vst3::AttrID id, std::int64_t* value) noexcept override;
  vst3::tresult setFloat(vst3::AttrID id, double value) noexcept override;
  vst3::tresult getFloat(vst3::AttrID id, double* value) noexcept override;
  vst3::tresult setString(vst3::AttrID id, const vst3::TChar* string) noexcept override;
  vst3::tresult getString(vst3::AttrID id, vst3::TChar* string,
                          std::uint32_t sizeInBytes) noexcept override;
  vst3::tresult setBinary(vst3::AttrID id, const void* data,
                          std::uint32_t sizeInBytes) noexcept override;
  vst3::tresult getBinary(vst3::AttrID id, const void** data,
                          std::uint32_t* sizeInBytes) noexcept override;

  void* find_interface(const void* iid);

 private:
  friend class ComObject<AttributeList, vst3::IAttributeList>;
  AttributeList() = default;
  ~AttributeList() = default;
  const AttributeValue* find(vst3::AttrID id) const;
  std::map<std::string, AttributeValue, std::less<>> values_;
};

class HostMessage final : public ComObject<HostMessage, vst3::IMessage> {
 public:
  static HostMessage* make();

  vst3::FIDString getMessageID() noexcept override;
  void setMessageID(vst3::FIDString id) noexcept override;
  vst3::IAttributeList* getAttributes() noexcept override;

  void* find_interface(const void* iid);

 private:
  friend class ComObject<HostMessage, vst3::IMessage>;
  HostMessage() = default;
  ~HostMessage();
  std::optional<std::string> message_id_;
  AttributeList* attributes_ = nullptr;  // owned: one reference
};

class ParamValueQueue final : public ComObject<ParamValueQueue, vst3::IParamValueQueue> {
 public:
  static constexpr std::int32_t max_points = 16;
  static ParamValueQueue* make();

  vst3::ParamID getParameterId() noexcept override { return parameter_id_; }
  std::int32_t getPointCount() noexcept override { return point_count_; }
  vst3::tresult getPoint(std::int32_t index, std::int32_t* sampleOffset,
                         vst3::ParamValue* value) noexcept override;
  vst3::tresult addPoint(std::int32_t sampleOffset, vst3::ParamValue value,
                         std::int32_t* index) noexcept override;

  void* find_interface(const void* iid);

  // Owner side.
  void reset(vst3::ParamID id) {
    parameter_id_ = id;
    point_count_ = 0;
  }
  void clear_points() { point_count_ = 0; }
  // Appends, or overwrites the last point when the queue is full: the newest value wins.
  void put_latest(std::int32_t offset, double value);
  double last_value() const { return points_[point_count_ - 1].value; }

 private:
  friend class ComObject<ParamValueQueue, vst3::IParamValueQueue>;
  ParamValueQueue() = default;
  ~ParamValueQueue() = default;
  struct Point {
    std::int32_t offset = 0;
    double value = 0.0;
  };
  vst3::ParamID parameter_id_ = 0;
  std::int32_t point_count_ = 0;
  Point points_[max_points];
};

class ParameterChanges final : public ComObject<ParameterChanges, vst3::IParameterChanges> {
 public:
  static constexpr std::int32_t max_queues = 64;
  static ParameterChanges* make();

  std::int32_t getParameterCount() noexcept override { return used_count_; }
  vst3::IParamValueQueue* getParameterData(std::int32_t index) noexcept override;
  vst3::IParamValueQueue* addParameterData(const vst3::ParamID* id,
                                           std::int32_t* index) noexcept override;

  void* find_interface(const void* iid);

  // Owner side; none of these allocate.
  void clear();
  ParamValueQueue* queue_for(vst3::ParamID id, std::int32_t* index);
  ParamValueQueue* queue_at(std::int32_t index) { return queues_[index]; }

 private:
  friend class ComObject<ParameterChanges, vst3::IParameterChanges>;
  ParameterChanges();
  ~ParameterChanges();
  ParamValueQueue* queues_[max_queues];
  std::int32_t used_count_ = 0;
};

// The longest side of a view a window is made or sized for; a larger (or an empty) size is one no
// window can have.
inline constexpr std::int32_t max_window_side = 32767;
// A size a window can have: both sides positive and within the 16 bits a window's size message
// carries (the VST2 adapter reads an effect's rectangle as 16-bit values for the same reason).
constexpr bool window_can_have(const vst3::ViewRect& rect) {
  const std::int64_t w = std::int64_t{rect.right} - rect.left;
  const std::int64_t h = std::int64_t{rect.bottom} - rect.top;
  return w > 0 && h > 0 && w <= max_window_side && h <= max_window_side;
}

// The window side of an editor frame; the editor windows supply it.
struct FrameWindow {
  // Resizes the window to a client area of width × height; then the view is told its new size.
  std::function<void(vst3::IPlugView* view, const vst3::ViewRect& rect)> resize_view;
};

class PlugFrame;
namespace detail {
#ifdef _WIN32
using PlugFrameBase = ComObject<PlugFrame, vst3::IPlugFrame>;
#else
// On Linux the frame is also the host's run loop, which views ask it for.
using PlugFrameBase = ComObject<PlugFrame, vst3::IPlugFrame, vst3::linux_ui::IRunLoop>;
#endif
}  // namespace detail

class PlugFrame final : public detail::PlugFrameBase {
 public:
  static PlugFrame* make();

  vst3::tresult resizeView(vst3::IPlugView* view, vst3::ViewRect* newSize) noexcept override;

#ifndef _WIN32
  // The run loop: descriptors and timers of the view, called back from the pump of the thread
  // that registered them. A registration holds a reference on its handler until the plug-in
  // unregisters it (through any frame: a plug-in may keep one connection for all its editors,
  // registered through the first editor's frame) or its library is unloaded; closing an editor
  // ends none of them.
  vst3::tresult registerEventHandler(vst3::linux_ui::IEventHandler* handler,
                                     vst3::linux_ui::FileDescriptor fd) noexcept override;
  vst3::tresult unregisterEventHandler(vst3::linux_ui::IEventHandler* handler) noexcept override;
  vst3::tresult registerTimer(vst3::linux_ui::ITimerHandler* handler,
                              vst3::linux_ui::TimerInterval milliseconds) noexcept override;
  vst3::tresult unregisterTimer(vst3::linux_ui::ITimerHandler* handler) noexcept override;
#endif

  void* find_interface(const void* iid);

  // Set when the editor window exists.
  void set_window(void* window, std::uint32_t style, FrameWindow side);
  void* window() const {
    return window_;
  }
  std::uint32_t style() const {
    return style_;
  }

  // The library of the plug-in whose editor the frame is (its registrations go with it).
  void set_library(const void* library) {
    library_ = library;
  }

 private:
  friend detail::PlugFrameBase;
  PlugFrame() = default;
  ~PlugFrame() = default;
  void* window_ = nullptr;
  std::uint32_t style_ = 0;
  FrameWindow side_;
  const void* library_ = nullptr;
};

// The run-loop registrations held now, of every plug-in (none on Windows, where plug-ins get no
// run loop).
std::size_t run_loop_registrations();
// A plug-in library is being unloaded: its run-loop registrations are dropped (and their
// handlers released) while its code is still there.
void drop_run_loop_registrations(const void* library);

}  // namespace quorvel::rack
