// The host-side objects plug-ins call into.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "quorvel/base/text.hpp"
#include "quorvel/rack/com.hpp"
#include "quorvel/rack/text.hpp"
#include "quorvel/rack/window.hpp"

namespace quorvel::rack {

using namespace vst3;

// ---------------------------------------------------------------------------------------------
// HostApplication

HostApplication* HostApplication::make(std::string host_name) {
  return new HostApplication(std::move(host_name));
}

// The cast to the interface comes before the conversion to void*: the caller reads the pointer
// back as that interface, and a base's address can differ from the object's own.
void* HostApplication::find_interface(const void* iid) {
  if (FUnknown_iid.matches(iid) || IHostApplication_iid.matches(iid))
    return static_cast<IHostApplication*>(this);
  return nullptr;
}

// Writes at most 127 UTF-16 units and a terminator, so the caller's buffer must hold 128. A name
// of 200 units is cut to its first 127, with the zero at name[127].
tresult HostApplication::getName(TChar* name) noexcept {
  if (!name) return kInvalidArgument;
  std::u16string units = base::utf8_to_utf16_lossy(host_name_);
  std::size_t n = std::min<std::size_t>(units.size(), 127);
  std::copy_n(units.begin(), n, name);
  name[n] = 0;
  return kResultOk;
}

// cid chooses the class to make and iid the interface handed back. An unknown cid clears *obj, so
// the caller is not left with a stale pointer.
tresult HostApplication::createInstance(const char* cid, const char* iid, void** obj) noexcept {
  if (!obj) return kInvalidArgument;
  FUnknown* made = nullptr;
  if (IAttributeList_iid.matches(cid)) {
    made = static_cast<IAttributeList*>(AttributeList::make());
  } else if (IMessage_iid.matches(cid)) {
    made = static_cast<IMessage*>(HostMessage::make());
  } else {
    *obj = nullptr;
    return kNoInterface;
  }
  tresult r = made->queryInterface(iid, obj);
  // Drops the reference held since creation. After a successful query the caller's own reference
  // keeps the object alive; after a failed one this release frees it.
  made->release();
  return r;
}

// ---------------------------------------------------------------------------------------------
// ComponentHandler

ComponentHandler* ComponentHandler::make() {
  return new ComponentHandler();
}

// The ring is made here so that performEdit has its storage ready on the processing thread.
// performEdit pushes into one end and take_edits drains the other; a single-producer,
// single-consumer ring allows one thread at a time on each end.
ComponentHandler::ComponentHandler() {
  auto [in, out] = base::SpscRing<Edit>::create(audio_edit_capacity);
  audio_edits_in_ = std::move(in);
  audio_edits_out_ = std::move(out);
}

void* ComponentHandler::find_interface(const void* iid) {
  if (FUnknown_iid.matches(iid) || IComponentHandler_iid.matches(iid))
    return static_cast<IComponentHandler*>(this);
  return nullptr;
}

tresult ComponentHandler::beginEdit(ParamID) noexcept {
  return kResultOk;
}
tresult ComponentHandler::endEdit(ParamID) noexcept {
  return kResultOk;
}

// Takes an edit by one of two routes: the ring when the caller is the thread marked by
// enter_processing, the locked list otherwise. A full ring still answers kResultOk; the loss shows
// in dropped_ alone.
tresult ComponentHandler::performEdit(ParamID id, ParamValue value) noexcept {
  // The number is taken before the route is chosen, so both routes share one numbering and
  // take_edits can interleave them. A dropped edit leaves a gap, which the merge tolerates because
  // it compares numbers and does not count them.
  std::uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed);
  if (processing_thread_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    // Inside the plug-in's process call: no lock, no allocation.
    if (!audio_edits_in_.push(Edit{seq, id, value}))
      dropped_.fetch_add(1, std::memory_order_relaxed);
    return kResultOk;
  }
  std::lock_guard lock(mutex_);
  edits_.push_back(Edit{seq, id, value});
  return kResultOk;
}

tresult ComponentHandler::restartComponent(std::int32_t flags) noexcept {
  // Flags pile up until take_restart_flags collects them: a call with 2 and then one with 8 leave
  // 10.
  restart_flags_.fetch_or(static_cast<std::uint32_t>(flags), std::memory_order_acq_rel);
  return kResultOk;
}

// Must run on the thread that is about to make the process call, since it records the caller's own
// id. Pair it with leave_processing.
void ComponentHandler::enter_processing() {
  processing_thread_.store(std::this_thread::get_id(), std::memory_order_release);
}

void ComponentHandler::leave_processing() {
  // A default-constructed id equals that of no running thread, so from here on performEdit takes
  // the locked route, even on the same thread.
  processing_thread_.store(std::thread::id(), std::memory_order_release);
}

// Call from one thread at a time, because it pops the ring's consumer end. An edit that reaches
// the locked list after the swap waits for the next call.
std::vector<ParamEdit> ComponentHandler::take_edits() {
  std::vector<Edit> locked;
  {
    std::lock_guard lock(mutex_);
    // Swapping keeps the lock short: a thread inside performEdit waits for a pointer exchange, not
    // for the merge.
    locked.swap(edits_);
  }
  std::vector<Edit> audio;
  while (auto e = audio_edits_out_.pop()) audio.push_back(*e);
  // Both sources are in their own order; merge them by the sequence number taken at arrival.
  std::vector<ParamEdit> out;
  out.reserve(locked.size() + audio.size());
  std::size_t i = 0, j = 0;
  while (i < locked.size() || j < audio.size()) {
    // With locked numbers 0 and 3 and audio numbers 1 and 2, the output order is 0, 1, 2, 3. Once
    // the audio side is used up the first test picks the locked side, which the loop condition
    // guarantees still has an entry.
    bool take_locked = j == audio.size() || (i < locked.size() && locked[i].seq < audio[j].seq);
    const Edit& e = take_locked ? locked[i++] : audio[j++];
    out.push_back(ParamEdit{e.id, e.value});
  }
  return out;
}

std::uint32_t ComponentHandler::take_restart_flags() {
  // Reading and clearing are one atomic step, so a flag raised meanwhile is either returned now or
  // kept for the next call.
  return restart_flags_.exchange(0, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------------------------
// MemoryStream

MemoryStream* MemoryStream::make(std::vector<std::uint8_t> bytes) {
  return new MemoryStream(std::move(bytes));
}

void* MemoryStream::find_interface(const void* iid) {
  if (FUnknown_iid.matches(iid) || IBStream_iid.matches(iid)) return static_cast<IBStream*>(this);
  return nullptr;
}

// A short read is still kResultOk; the caller learns of it from numBytesRead. With 10 bytes and
// position 8, asking for 5 copies 2 and leaves the position at 10.
tresult MemoryStream::read(void* buffer, std::int32_t numBytes,
                           std::int32_t* numBytesRead) noexcept {
  if (!buffer || numBytes < 0) return kInvalidArgument;
  std::uint64_t length = bytes_.size();
  // seek may have left the position past the end; clamping keeps length - start from wrapping
  // below zero, and such a read yields 0 bytes and brings the position back to the end.
  std::uint64_t start = std::min(position_, length);
  std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(numBytes), length - start);
  if (n) std::memcpy(buffer, bytes_.data() + start, n);
  position_ = start + n;
  if (numBytesRead) *numBytesRead = static_cast<std::int32_t>(n);
  return kResultOk;
}

// Overwrites in place and grows the stream when needed; it does not cut off what lies after the
// written range.
tresult MemoryStream::write(void* buffer, std::int32_t numBytes,
                            std::int32_t* numBytesWritten) noexcept {
  if (!buffer || numBytes < 0) return kInvalidArgument;
  std::uint64_t end = position_ + static_cast<std::uint64_t>(numBytes);
  // The gap left by a seek past the end is filled with zeros: 4 bytes held, position 6 and a write
  // of 3 give 9 bytes, with bytes 4 and 5 zero.
  if (bytes_.size() < end) bytes_.resize(end, 0);
  if (numBytes) std::memcpy(bytes_.data() + position_, buffer, static_cast<std::size_t>(numBytes));
  position_ = end;
  if (numBytesWritten) *numBytesWritten = numBytes;
  return kResultOk;
}

// A target past the end is accepted and the size stays as it is until a write. A refused seek
// leaves the position unchanged.
tresult MemoryStream::seek(std::int64_t pos, std::int32_t mode, std::int64_t* result) noexcept {
  std::int64_t base = 0;
  switch (mode) {
    case kIBSeekSet:
      base = 0;
      break;
    case kIBSeekCur:
      base = static_cast<std::int64_t>(position_);
      break;
    case kIBSeekEnd:
      base = static_cast<std::int64_t>(bytes_.size());
      break;
    default:
      return kInvalidArgument;
  }
  std::int64_t target = 0;
  // The builtin stores the sum in target and reports overflow without undefined behaviour. From
  // the end of 10 bytes, -3 gives 7, while -11 gives -1 and is refused.
  if (__builtin_add_overflow(base, pos, &target) || target < 0) return kInvalidArgument;
  position_ = static_cast<std::uint64_t>(target);
  if (result) *result = target;
  return kResultOk;
}

tresult MemoryStream::tell(std::int64_t* pos) noexcept {
  if (!pos) return kInvalidArgument;
  *pos = static_cast<std::int64_t>(position_);
  return kResultOk;
}

// ---------------------------------------------------------------------------------------------
// AttributeList

AttributeList* AttributeList::make() {
  return new AttributeList();
}

void* AttributeList::find_interface(const void* iid) {
  if (FUnknown_iid.matches(iid) || IAttributeList_iid.matches(iid))
    return static_cast<IAttributeList*>(this);
  return nullptr;
}

// The pointer refers to the value inside the map, so use it before that id is set again. A null id
// counts as not found.
const AttributeValue* AttributeList::find(AttrID id) const {
  if (!id) return nullptr;
  auto it = values_.find(std::string_view(id));
  return it == values_.end() ? nullptr : &it->second;
}

tresult AttributeList::setInt(AttrID id, std::int64_t value) noexcept {
  if (!id) return kInvalidArgument;
  // Replaces whatever the id held, its type included: after setFloat on the same id, getInt
  // answers kResultFalse.
  values_.insert_or_assign(std::string(id), AttributeValue(value));
  return kResultOk;
}

tresult AttributeList::getInt(AttrID id, std::int64_t* value) noexcept {
  const AttributeValue* v = find(id);
  // The type is tested first because std::get throws on a mismatch, which would end the program in
  // a noexcept function. Integers and floats are not converted into each other.
  if (!v || !value || !std::holds_alternative<std::int64_t>(*v)) return kResultFalse;
  *value = std::get<std::int64_t>(*v);
  return kResultOk;
}

tresult AttributeList::setFloat(AttrID id, double value) noexcept {
  if (!id) return kInvalidArgument;
  values_.insert_or_assign(std::string(id), AttributeValue(value));
  return kResultOk;
}

tresult AttributeList::getFloat(AttrID id, double* value) noexcept {
  const AttributeValue* v = find(id);
  if (!v || !value || !std::holds_alternative<double>(*v)) return kResultFalse;
  *value = std::get<double>(*v);
  return kResultOk;
}

// Copies the units up to the first zero, so the string must be terminated; no length limit is
// applied here.
tresult AttributeList::setString(AttrID id, const TChar* string) noexcept {
  if (!id || !string) return kInvalidArgument;
  std::size_t n = 0;
  while (string[n] != 0) ++n;
  values_.insert_or_assign(std::string(id), AttributeValue(std::u16string(string, n)));
  return kResultOk;
}

tresult AttributeList::getString(AttrID id, TChar* string, std::uint32_t sizeInBytes) noexcept {
  const AttributeValue* v = find(id);
  // A size of 0 or 1 byte has no room for the terminator, and 0 / 2 - 1 would wrap round in the
  // length computed below.
  if (!v || !std::holds_alternative<std::u16string>(*v) || sizeInBytes <= 1 || !string)
    return kResultFalse;
  const std::u16string& s = std::get<std::u16string>(*v);
  // The size is in bytes and a unit takes two: 10 bytes hold 4 units and the terminator. A longer
  // string is cut and the call still succeeds.
  std::size_t n = std::min<std::size_t>(s.size(), sizeInBytes / 2 - 1);
  std::copy_n(s.begin(), n, string);
  string[n] = 0;
  return kResultOk;
}

tresult AttributeList::setBinary(AttrID id, const void* data, std::uint32_t sizeInBytes) noexcept {
  if (!id) return kInvalidArgument;
  std::vector<std::uint8_t> bytes;
  // Null data stores an empty value, whatever size was passed.
  if (data) {
    auto* p = static_cast<const std::uint8_t*>(data);
    bytes.assign(p, p + sizeInBytes);
  }
  values_.insert_or_assign(std::string(id), AttributeValue(std::move(bytes)));
  return kResultOk;
}

// Hands out a pointer to the list's own bytes, not a copy: it holds until the id is set again or
// the list is destroyed.
tresult AttributeList::getBinary(AttrID id, const void** data,
                                 std::uint32_t* sizeInBytes) noexcept {
  if (!id) return kInvalidArgument;
  const AttributeValue* v = find(id);
  if (!v || !std::holds_alternative<std::vector<std::uint8_t>>(*v) || !data || !sizeInBytes)
    return kResultFalse;
  const auto& b = std::get<std::vector<std::uint8_t>>(*v);
  *data = b.data();
  *sizeInBytes = static_cast<std::uint32_t>(b.size());
  return kResultOk;
}

// ---------------------------------------------------------------------------------------------
// HostMessage

HostMessage* HostMessage::make() {
  return new HostMessage();
}

HostMessage::~HostMessage() {
  if (attributes_) attributes_->release();
}

void* HostMessage::find_interface(const void* iid) {
  if (FUnknown_iid.matches(iid) || IMessage_iid.matches(iid)) return static_cast<IMessage*>(this);
  return nullptr;
}

// The text belongs to the message and holds until the next setMessageID. Null means that no id is
// set, which differs from an empty id.
FIDString HostMessage::getMessageID() noexcept {
  return message_id_ ? message_id_->c_str() : nullptr;
}

void HostMessage::setMessageID(FIDString id) noexcept {
  if (!id)
    message_id_.reset();
  else
    message_id_ = std::string(id);
}

// The list is made at the first request and shared by later ones. The message keeps its reference
// and adds none for the caller, so the caller must not release what it gets here.
IAttributeList* HostMessage::getAttributes() noexcept {
  if (!attributes_) attributes_ = AttributeList::make();
  return attributes_;
}

// ---------------------------------------------------------------------------------------------
// ParamValueQueue and ParameterChanges

ParamValueQueue* ParamValueQueue::make() {
  return new ParamValueQueue();
}

void* ParamValueQueue::find_interface(const void* iid) {
  if (FUnknown_iid.matches(iid) || IParamValueQueue_iid.matches(iid))
    return static_cast<IParamValueQueue*>(this);
  return nullptr;
}

tresult ParamValueQueue::getPoint(std::int32_t index, std::int32_t* sampleOffset,
                                  ParamValue* value) noexcept {
  if (index < 0 || index >= point_count_ || !sampleOffset || !value) return kInvalidArgument;
  *sampleOffset = points_[index].offset;
  *value = points_[index].value;
  return kResultOk;
}

// Points are kept in the order they are added, not sorted by offset. A full queue refuses the
// point and leaves *index untouched.
tresult ParamValueQueue::addPoint(std::int32_t sampleOffset, ParamValue value,
                                  std::int32_t* index) noexcept {
  if (point_count_ == max_points) return kResultFalse;
  points_[point_count_] = Point{sampleOffset, value};
  if (index) *index = point_count_;
  ++point_count_;
  return kResultOk;
}

// Unlike addPoint, a full queue gives up its last point for the new one, so the newest value still
// gets through.
void ParamValueQueue::put_latest(std::int32_t offset, double value) {
  if (point_count_ < max_points)
    points_[point_count_++] = Point{offset, value};
  else
    points_[max_points - 1] = Point{offset, value};
}

ParameterChanges* ParameterChanges::make() {
  return new ParameterChanges();
}

// Every queue is made here, so queue_for can hand one out later without creating it.
ParameterChanges::ParameterChanges() {
  for (auto& q : queues_) q = ParamValueQueue::make();
}

ParameterChanges::~ParameterChanges() {
  for (auto* q : queues_) q->release();
}

void* ParameterChanges::find_interface(const void* iid) {
  if (FUnknown_iid.matches(iid) || IParameterChanges_iid.matches(iid))
    return static_cast<IParameterChanges*>(this);
  return nullptr;
}

IParamValueQueue* ParameterChanges::getParameterData(std::int32_t index) noexcept {
  if (index < 0 || index >= used_count_) return nullptr;
  return queues_[index];
}

// Keeps one queue per parameter. With ids 7 and 9 in use, asking for 9 gives index 1, and asking
// for 12 takes the queue at index 2 and raises the count to 3. Null when a new id finds all queues
// taken.
ParamValueQueue* ParameterChanges::queue_for(ParamID id, std::int32_t* index) {
  for (std::int32_t i = 0; i < used_count_; ++i) {
    if (queues_[i]->getParameterId() == id) {
      if (index) *index = i;
      return queues_[i];
    }
  }
  if (used_count_ == max_queues) return nullptr;
  ParamValueQueue* q = queues_[used_count_];
  q->reset(id);
  if (index) *index = used_count_;
  ++used_count_;
  return q;
}

IParamValueQueue* ParameterChanges::addParameterData(const ParamID* id,
                                                     std::int32_t* index) noexcept {
  if (!id) return nullptr;
  return queue_for(*id, index);
}

// The queues stay allocated for reuse. Their points go before the count is zeroed, since the count
// tells the loop which queues were in use.
void ParameterChanges::clear() {
  for (std::int32_t i = 0; i < used_count_; ++i) queues_[i]->clear_points();
  used_count_ = 0;
}

// ---------------------------------------------------------------------------------------------
// PlugFrame

PlugFrame* PlugFrame::make() {
  return new PlugFrame();
}

void* PlugFrame::find_interface(const void* iid) {
  if (FUnknown_iid.matches(iid) || IPlugFrame_iid.matches(iid))
    return static_cast<IPlugFrame*>(this);
#ifndef _WIN32
  if (linux_ui::IRunLoop_iid.matches(iid)) return static_cast<linux_ui::IRunLoop*>(this);
#endif
  return nullptr;
}

// Until a window is set here, and again after a null one, resizeView refuses requests.
void PlugFrame::set_window(void* window, std::uint32_t style, FrameWindow side) {
  window_ = window;
  style_ = style;
  side_ = std::move(side);
}

// The size is checked before the owner's callback hears of it, so a refused size has no effect.
// With no callback set the call still answers kResultOk.
tresult PlugFrame::resizeView(IPlugView* view, ViewRect* newSize) noexcept {
  if (!newSize || !window_) return kInvalidArgument;
  if (!window_can_have(*newSize)) return kInvalidArgument;
  if (side_.resize_view) side_.resize_view(view, *newSize);
  return kResultOk;
}

}  // namespace quorvel::rack
