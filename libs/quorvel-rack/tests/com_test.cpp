// Host-side objects: counts, interface answers, streams, attributes, messages, parameter queues.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quorvel/rack/com.hpp"
#include "quorvel/rack/testing/window_sim.hpp"
#include "quorvel/rack/window.hpp"
#ifndef _WIN32
#include "rack_test_support.hpp"  // our test plug-ins' modules (only the run-loop test loads one)
#endif

using namespace quorvel::rack;
using namespace quorvel::rack::vst3;

namespace {

// Every kind of host object, made fresh with one reference.
struct Made {
  // Shown by SCOPED_TRACE, so a failure inside a loop over the table names the object kind it came
  // from.
  const char* name;
  // A plain function pointer is enough because the lambdas capture nothing. The caller owns the
  // one reference on the returned object and has to release it down to 0.
  FUnknown* (*make)();
  // The one id of every_iid, besides FUnknown_iid, that the object must answer.
  Uid own;
};

// Drives the two table tests below, so a row added here gets both the count check and the
// interface check. Each maker casts to the primary interface first and only then to FUnknown,
// which fixes the FUnknown base whose address QueryInterfaceAnswersOnlyItsRow compares.
const Made all_objects[] = {
    {"HostApplication",
     [] {
       return static_cast<FUnknown*>(static_cast<IHostApplication*>(HostApplication::make("x")));
     },
     IHostApplication_iid},
    {"ComponentHandler",
     [] {
       return static_cast<FUnknown*>(static_cast<IComponentHandler*>(ComponentHandler::make()));
     },
     IComponentHandler_iid},
    {"MemoryStream",
     [] { return static_cast<FUnknown*>(static_cast<IBStream*>(MemoryStream::make())); },
     IBStream_iid},
    {"AttributeList",
     [] { return static_cast<FUnknown*>(static_cast<IAttributeList*>(AttributeList::make())); },
     IAttributeList_iid},
    {"HostMessage",
     [] { return static_cast<FUnknown*>(static_cast<IMessage*>(HostMessage::make())); },
     IMessage_iid},
    {"ParamValueQueue",
     [] { return static_cast<FUnknown*>(static_cast<IParamValueQueue*>(ParamValueQueue::make())); },
     IParamValueQueue_iid},
    {"ParameterChanges",
     [] {
       return static_cast<FUnknown*>(static_cast<IParameterChanges*>(ParameterChanges::make()));
     },
     IParameterChanges_iid},
    {"PlugFrame",
     [] { return static_cast<FUnknown*>(static_cast<IPlugFrame*>(PlugFrame::make())); },
     IPlugFrame_iid},
};

// Mixes the ids of host objects with ids that plug-ins implement, so a host object that answers
// too much is caught. IRunLoop_iid is not in the list: on Linux a PlugFrame answers it as well, as
// run_loop_of relies on.
const Uid every_iid[] = {
    FUnknown_iid,         IHostApplication_iid,  IComponentHandler_iid,
    IBStream_iid,         IAttributeList_iid,    IMessage_iid,
    IParamValueQueue_iid, IParameterChanges_iid, IPlugFrame_iid,
    IPluginFactory_iid,   IPluginFactory2_iid,   IPluginBase_iid,
    IComponent_iid,       IAudioProcessor_iid,   IEditController_iid,
    IPlugView_iid,        IConnectionPoint_iid,  IPlugViewContentScaleSupport_iid};

}  // namespace

// Both addRef and release return the count after the change, so the numbers can be followed from
// the 1 that make leaves: 2, 3, 2, 1.
TEST(HostObjects, ReferenceCountsTable) {
  for (const Made& m : all_objects) {
    SCOPED_TRACE(m.name);
    FUnknown* o = m.make();
    EXPECT_EQ(o->addRef(), 2u);
    EXPECT_EQ(o->addRef(), 3u);
    EXPECT_EQ(o->release(), 2u);
    EXPECT_EQ(o->release(), 1u);
    // queryInterface adds one reference to the shared count.
    void* p = nullptr;
    // The count goes from 1 to 2 here. Releasing through p brings it back to 1, which leaves o
    // alive for the last release.
    ASSERT_EQ(o->queryInterface(m.own.data(), &p), kResultOk);
    EXPECT_EQ(static_cast<FUnknown*>(p)->release(), 1u);
    EXPECT_EQ(o->release(), 0u);  // destroyed (the address sanitizer build checks the free)
  }
}

TEST(HostObjects, QueryInterfaceAnswersOnlyItsRow) {
  for (const Made& m : all_objects) {
    SCOPED_TRACE(m.name);
    FUnknown* o = m.make();
    for (const Uid& iid : every_iid) {
      bool answers = iid == FUnknown_iid || iid == m.own;
      // A marker that is never dereferenced. Starting from null instead, a miss that leaves the
      // pointer alone could not be told from one that writes null.
      void* sentinel = reinterpret_cast<void*>(0x1234);
      void* p = sentinel;
      tresult r = o->queryInterface(iid.data(), &p);
      if (answers) {
        EXPECT_EQ(r, kResultOk);
        // The same address must come back for FUnknown_iid and for the object's own id, so callers
        // may cast the void pointer straight to the primary interface.
        EXPECT_EQ(p, static_cast<void*>(o)) << "one primary interface";
        // Gives back the reference the hit added; without this the final release could not reach
        // 0.
        static_cast<FUnknown*>(p)->release();
      } else {
        EXPECT_EQ(r, kNoInterface);
        EXPECT_EQ(p, sentinel) << "nothing written on a miss";
      }
    }
    // Identifiers are compared whole: one differing byte is a miss.
    Uid near = m.own;
    // Flips the lowest bit of the last byte, so a comparison that stopped early would still match
    // and fail the check below.
    near.bytes[15] ^= 1;
    void* p = nullptr;
    EXPECT_EQ(o->queryInterface(near.data(), &p), kNoInterface);
    // Reaching 0 also shows that none of the misses above left a reference behind.
    EXPECT_EQ(o->release(), 0u);
  }
}

// On the Itanium C++ ABI (Linux, and MinGW on Windows), a pointer to a virtual member holds
// 1 + the byte offset of its slot in the table.
template <class M>
std::size_t slot_of(M member) {
  // Mirrors the two words of such a member pointer: the encoded slot and the adjustment of `this`,
  // which the slot number does not need.
  struct Raw {
    std::uintptr_t ptr;
    std::ptrdiff_t adj;
  } raw;
  // Stops the build where member pointers have another size, since the copy below would then read
  // the wrong layout.
  static_assert(sizeof(M) == sizeof(Raw));
  std::memcpy(&raw, &member, sizeof raw);
  // With 8-byte pointers a stored 17 gives (17 - 1) / 8 = slot 2. This holds for virtual members
  // only; for a non-virtual one the word is a function address.
  return (raw.ptr - 1) / sizeof(void*);
}

// Host and plug-in are built separately and meet only through these tables, so an inserted, moved
// or removed virtual method makes calls land in the wrong function. The three FUnknown methods
// take slots 0 to 2, so an interface's first own method sits at 3. Checking a late method also
// catches a shift among those declared before it. A virtual destructor would shift slots too.
TEST(Vst3Declarations, MethodSlotsInPublishedOrder) {
  struct Row {
    const char* method;
    // Both count from zero, with inherited methods included.
    std::size_t slot, expected;
  } rows[] = {
      {"FUnknown::release", slot_of(&FUnknown::release), 2},
      {"IHostApplication::createInstance", slot_of(&IHostApplication::createInstance), 4},
      {"IComponentHandler::restartComponent", slot_of(&IComponentHandler::restartComponent), 6},
      {"IBStream::tell", slot_of(&IBStream::tell), 6},
      {"IAttributeList::getBinary", slot_of(&IAttributeList::getBinary), 10},
      {"IMessage::getAttributes", slot_of(&IMessage::getAttributes), 5},
      {"IParamValueQueue::addPoint", slot_of(&IParamValueQueue::addPoint), 6},
      {"IParameterChanges::addParameterData", slot_of(&IParameterChanges::addParameterData), 5},
      {"IPlugFrame::resizeView", slot_of(&IPlugFrame::resizeView), 3},
      {"IPluginFactory::createInstance", slot_of(&IPluginFactory::createInstance), 6},
      {"IPluginFactory2::getClassInfo2", slot_of(&IPluginFactory2::getClassInfo2), 7},
      {"IComponent::initialize", slot_of(&IComponent::initialize), 3},
      {"IComponent::getState", slot_of(&IComponent::getState), 13},
      {"IAudioProcessor::process", slot_of(&IAudioProcessor::process), 9},
      {"IAudioProcessor::getTailSamples", slot_of(&IAudioProcessor::getTailSamples), 10},
      {"IEditController::setComponentState", slot_of(&IEditController::setComponentState), 5},
      {"IEditController::createView", slot_of(&IEditController::createView), 17},
      {"IConnectionPoint::notify", slot_of(&IConnectionPoint::notify), 5},
      {"IPlugView::checkSizeConstraint", slot_of(&IPlugView::checkSizeConstraint), 14},
#ifndef _WIN32
      {"IEventHandler::onFDIsSet", slot_of(&linux_ui::IEventHandler::onFDIsSet), 3},
      {"ITimerHandler::onTimer", slot_of(&linux_ui::ITimerHandler::onTimer), 3},
      {"IRunLoop::registerEventHandler", slot_of(&linux_ui::IRunLoop::registerEventHandler), 3},
      {"IRunLoop::unregisterTimer", slot_of(&linux_ui::IRunLoop::unregisterTimer), 6},
#endif
  };
  for (const Row& r : rows) EXPECT_EQ(r.slot, r.expected) << r.method;
}

// Covers the two kinds of miss, which treat the out-pointer differently: a known class asked for
// the wrong interface leaves it alone, while an unknown or null class id sets it to null.
TEST(HostApplication, CreateInstanceCases) {
  auto host = ComPtr<HostApplication>::adopt(HostApplication::make("Host"));
  void* obj = reinterpret_cast<void*>(0x99);
  EXPECT_EQ(host->createInstance(IMessage_iid.data(), IMessage_iid.data(), nullptr),
            kInvalidArgument);
  // A message asked for as an attribute list: destroyed at once, nothing written.
  EXPECT_EQ(host->createInstance(IMessage_iid.data(), IAttributeList_iid.data(), &obj),
            kNoInterface);
  EXPECT_EQ(obj, reinterpret_cast<void*>(0x99));
  // Another class id nulls the out-pointer.
  EXPECT_EQ(host->createInstance(IBStream_iid.data(), IBStream_iid.data(), &obj), kNoInterface);
  EXPECT_EQ(obj, nullptr);
  // Set again because the call before nulled it; otherwise the null check after the next call
  // would prove nothing.
  obj = reinterpret_cast<void*>(0x99);
  EXPECT_EQ(host->createInstance(nullptr, IMessage_iid.data(), &obj), kNoInterface);
  EXPECT_EQ(obj, nullptr);

  ASSERT_EQ(host->createInstance(IAttributeList_iid.data(), IAttributeList_iid.data(), &obj),
            kResultOk);
  auto* list = static_cast<IAttributeList*>(obj);
  // A count of 2 after one addRef means the object arrived with exactly one: the reference from
  // its creation must not be left on top of the one handed to the caller.
  EXPECT_EQ(list->addRef(), 2u) << "the caller holds the only reference";
  list->release();
  EXPECT_EQ(list->release(), 0u);
  ASSERT_EQ(host->createInstance(IMessage_iid.data(), FUnknown_iid.data(), &obj), kResultOk);
  // The object was asked for as FUnknown, yet this cast from void is valid because FUnknown and
  // the primary interface share one address.
  auto* msg = static_cast<IMessage*>(obj);
  // A new message has no id at all, which reads as null and not as an empty string.
  EXPECT_EQ(msg->getMessageID(), nullptr);
  EXPECT_EQ(msg->release(), 0u);
}

// A String128 holds 127 UTF-16 units and a terminator, so a longer name has to be cut and still be
// terminated at index 127.
TEST(HostApplication, GetNameCutsAt127Units) {
  String128 out;
  // Filled with a visible character so that the zero found at index 127 must have been written by
  // getName.
  std::fill(std::begin(out), std::end(out), u'#');
  auto h = ComPtr<HostApplication>::adopt(HostApplication::make(std::string(200, 'a')));
  EXPECT_EQ(h->getName(nullptr), kInvalidArgument);
  ASSERT_EQ(h->getName(out), kResultOk);
  EXPECT_EQ(out[126], u'a');
  EXPECT_EQ(out[127], 0);

  // A pair that straddles the cut keeps only its high half.
  std::string name(126, 'b');
  // Four UTF-8 bytes that become two UTF-16 units, 0xD83C and 0xDFA4. After 126 letters the first
  // lands at index 126, and the second would need index 127, which belongs to the terminator.
  name += "\xF0\x9F\x8E\xA4";  // U+1F3A4
  h = ComPtr<HostApplication>::adopt(HostApplication::make(name));
  ASSERT_EQ(h->getName(out), kResultOk);
  EXPECT_EQ(out[126], 0xD83C);
  EXPECT_EQ(out[127], 0);

  // The last two bytes are one UTF-8 character and must come out as the single unit U+00E9, so the
  // name is decoded and not widened byte by byte.
  h = ComPtr<HostApplication>::adopt(HostApplication::make("VESKO \xC3\xA9"));
  ASSERT_EQ(h->getName(out), kResultOk);
  EXPECT_EQ(std::u16string(out), u"VESKO \u00e9");
}

// The steps run in order on one stream, each starting from the position the last one left. Seeking
// past the end moves the position without growing the data; a write there grows it, from 4 to 12
// bytes for two bytes at 10. A read beyond the end succeeds and pulls the position back to the
// end, from 20 to 12. Refused calls change neither value: -13 from 12 would be -1, so the position
// stays 12.
TEST(MemoryStream, SeekReadWriteTable) {
  auto s = ComPtr<MemoryStream>::adopt(MemoryStream::make({1, 2, 3, 4}));
  std::uint8_t buf[16] = {};
  std::int32_t n = -1;
  std::int64_t pos = -1;

  struct Step {
    const char* what;
    // Deferred in a function because the result depends on the steps before it; the loop makes the
    // call and then inspects the stream.
    std::function<tresult()> call;
    tresult result;
    std::int64_t position;
    // The size of the data after the step, which tells a position past the end from real growth.
    std::size_t length;
  } steps[] = {
      {"seek 10 from start", [&] { return s->seek(10, kIBSeekSet, &pos); }, kResultOk, 10, 4},
      {"write 2 bytes",
       [&] {
         // Gone when the lambda returns, so the stream has to copy the bytes; the comparison at
         // the end finds them at 10 and 11.
         std::uint8_t d[2] = {7, 8};
         return s->write(d, 2, &n);
       },
       kResultOk, 12, 12},
      {"read 8 at 12", [&] { return s->read(buf, 8, &n); }, kResultOk, 12, 12},
      {"seek -1 from current", [&] { return s->seek(-13, kIBSeekCur, &pos); }, kInvalidArgument, 12,
       12},
      {"seek mode 3", [&] { return s->seek(0, 3, &pos); }, kInvalidArgument, 12, 12},
      {"seek -2 from end", [&] { return s->seek(-2, kIBSeekEnd, &pos); }, kResultOk, 10, 12},
      {"seek beyond end", [&] { return s->seek(20, kIBSeekSet, nullptr); }, kResultOk, 20, 12},
      {"read beyond end", [&] { return s->read(buf, 4, &n); }, kResultOk, 12, 12},
      {"negative read size", [&] { return s->read(buf, -1, &n); }, kInvalidArgument, 12, 12},
      {"null write buffer", [&] { return s->write(nullptr, 1, &n); }, kInvalidArgument, 12, 12},
      {"seek 0 from start", [&] { return s->seek(0, kIBSeekSet, &pos); }, kResultOk, 0, 12},
      {"read all", [&] { return s->read(buf, 16, &n); }, kResultOk, 12, 12},
  };
  for (auto& st : steps) {
    SCOPED_TRACE(st.what);
    EXPECT_EQ(st.call(), st.result);
    std::int64_t p = -1;
    // Asks the stream itself, since `pos` is passed to seeks only and one of them passes null.
    ASSERT_EQ(s->tell(&p), kResultOk);
    EXPECT_EQ(p, st.position);
    EXPECT_EQ(s->bytes().size(), st.length);
  }
  // Left by the last step, which asked for 16 bytes with 12 available.
  EXPECT_EQ(n, 12);
  const std::uint8_t expected[12] = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 7, 8};
  EXPECT_EQ(std::memcmp(buf, expected, 12), 0) << "the gap left by the seek reads as zeros";
  EXPECT_EQ(s->tell(nullptr), kInvalidArgument);
}

TEST(MemoryStream, ReadAtEndReportsZeroBytes) {
  auto s = ComPtr<MemoryStream>::adopt(MemoryStream::make({1, 2, 3, 4}));
  std::uint8_t buf[8];
  // Starts at -1 so that the 0 below must have been written by read.
  std::int32_t n = -1;
  ASSERT_EQ(s->seek(12, kIBSeekSet, nullptr), kResultOk);
  EXPECT_EQ(s->read(buf, 8, &n), kResultOk);
  EXPECT_EQ(n, 0);
  // The read moved the position from 12 back to the end of the four bytes.
  EXPECT_EQ(s->position(), 4u);
}

// A value can be read only as the kind it was stored as, with no conversion. A null id gives
// kResultFalse from the getters, apart from getBinary, and kInvalidArgument from getBinary and the
// setters.
TEST(AttributeList, KindsAndLimitsTable) {
  auto a = ComPtr<AttributeList>::adopt(AttributeList::make());
  std::int64_t i = 0;
  double f = 0;
  TChar str[8];
  const void* data = nullptr;
  std::uint32_t size = 99;

  ASSERT_EQ(a->setInt("k", 5), kResultOk);
  ASSERT_EQ(a->setString("s", u"hello"), kResultOk);
  // Null data with a size of 10 is accepted and stored as an empty value, which is why `size` is 0
  // after the table.
  ASSERT_EQ(a->setBinary("b", nullptr, 10), kResultOk);

  struct Row {
    const char* what;
    // The calls are made while the table is being built, in row order, so the loop below only
    // compares results already taken. String sizes are in bytes: 1 is less than one 2-byte unit,
    // so not even a terminator fits.
    tresult got, expected;
  } rows[] = {
      {"getInt of Int", a->getInt("k", &i), kResultOk},
      {"getFloat of Int", a->getFloat("k", &f), kResultFalse},
      {"getInt with null value", a->getInt("k", nullptr), kResultFalse},
      {"getInt of missing", a->getInt("missing", &i), kResultFalse},
      {"getString size 6", a->getString("s", str, 6), kResultOk},
      {"getString size 1", a->getString("s", str, 1), kResultFalse},
      {"getString of Int", a->getString("k", str, 8), kResultFalse},
      {"getBinary of null data", a->getBinary("b", &data, &size), kResultOk},
      {"getBinary of Int", a->getBinary("k", &data, &size), kResultFalse},
      {"null id getInt", a->getInt(nullptr, &i), kResultFalse},
      {"null id getFloat", a->getFloat(nullptr, &f), kResultFalse},
      {"null id getString", a->getString(nullptr, str, 8), kResultFalse},
      {"null id getBinary", a->getBinary(nullptr, &data, &size), kInvalidArgument},
      {"null id setInt", a->setInt(nullptr, 1), kInvalidArgument},
      {"null id setFloat", a->setFloat(nullptr, 1), kInvalidArgument},
      {"null id setString", a->setString(nullptr, u"x"), kInvalidArgument},
      {"null string setString", a->setString("s2", nullptr), kInvalidArgument},
      {"null id setBinary", a->setBinary(nullptr, "x", 1), kInvalidArgument},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.expected) << r.what;
  // The failed reads of a missing and of a null id came after the good one and left the value
  // alone.
  EXPECT_EQ(i, 5);
  EXPECT_EQ(size, 0u);

  // getString with 6 bytes gives two units and a terminator.
  ASSERT_EQ(a->getString("s", str, 6), kResultOk);
  EXPECT_EQ(std::u16string(str), u"he");

  // A later setFloat replaces the Int.
  ASSERT_EQ(a->setFloat("k", 2.5), kResultOk);
  EXPECT_EQ(a->getInt("k", &i), kResultFalse);
  EXPECT_EQ(a->getFloat("k", &f), kResultOk);
  EXPECT_EQ(f, 2.5);

  // Binary values are copied and handed out as the list's own copy.
  std::uint8_t bytes[3] = {9, 8, 7};
  ASSERT_EQ(a->setBinary("b", bytes, 3), kResultOk);
  // Changes the caller's array after the set; the 9 read back below shows that the list does not
  // point into it.
  bytes[0] = 0;
  ASSERT_EQ(a->getBinary("b", &data, &size), kResultOk);
  ASSERT_EQ(size, 3u);
  EXPECT_EQ(static_cast<const std::uint8_t*>(data)[0], 9);
}

TEST(HostMessage, IdAndAttributes) {
  auto m = ComPtr<HostMessage>::adopt(HostMessage::make());
  EXPECT_EQ(m->getMessageID(), nullptr);
  m->setMessageID("hello");
  EXPECT_STREQ(m->getMessageID(), "hello");
  // Null takes the id away again, back to the state of a new message.
  m->setMessageID(nullptr);
  EXPECT_EQ(m->getMessageID(), nullptr);
  // The pointer is borrowed: the test does not release it, and a second call gives the same list.
  IAttributeList* a = m->getAttributes();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(m->getAttributes(), a);
  EXPECT_EQ(a->setInt("n", 1), kResultOk);
}

// A queue takes 16 points and a list 64 parameters. Going over either is refused with the index
// argument left as it was, which the odd start values -5 and -3 make visible.
TEST(ParameterQueues, LimitsTable) {
  auto changes = ComPtr<ParameterChanges>::adopt(ParameterChanges::make());
  std::int32_t index = -1;
  ParamID id = 7;
  IParamValueQueue* q = changes->addParameterData(&id, &index);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(changes->addParameterData(&id, &index), q) << "the same id gives the same queue";
  EXPECT_EQ(index, 0);
  EXPECT_EQ(changes->addParameterData(nullptr, &index), nullptr);

  for (int k = 0; k < 16; ++k) {
    std::int32_t pi = -1;
    ASSERT_EQ(q->addPoint(k, k / 16.0, &pi), kResultOk);
    EXPECT_EQ(pi, k);
  }
  std::int32_t pi = -5;
  EXPECT_EQ(q->addPoint(99, 1.0, &pi), kResultFalse) << "17th point";
  EXPECT_EQ(pi, -5);
  EXPECT_EQ(q->getPointCount(), 16);
  std::int32_t off = 0;
  double v = 0;
  // 16 is the count, so the last valid index is 15.
  EXPECT_EQ(q->getPoint(16, &off, &v), kInvalidArgument);
  EXPECT_EQ(q->getPoint(-1, &off, &v), kInvalidArgument);
  EXPECT_EQ(q->getPoint(0, nullptr, &v), kInvalidArgument);
  EXPECT_EQ(q->getPoint(15, &off, &v), kResultOk);
  EXPECT_EQ(off, 15);

  // 63 new ids, 100 to 162, which with id 7 from above fill the list to exactly 64.
  for (ParamID p = 100; p < 163; ++p) ASSERT_NE(changes->addParameterData(&p, &index), nullptr);
  EXPECT_EQ(changes->getParameterCount(), 64);
  ParamID extra = 500;
  index = -3;
  EXPECT_EQ(changes->addParameterData(&extra, &index), nullptr) << "65th id";
  EXPECT_EQ(index, -3);
  EXPECT_EQ(changes->getParameterData(64), nullptr);
  EXPECT_EQ(changes->getParameterData(-1), nullptr);
  EXPECT_NE(changes->getParameterData(63), nullptr);

  // Empties the list but keeps its queue objects. A queue pointer taken earlier therefore stays
  // the same while its content changes: q held id 7 with 16 points and comes back as id 500 with
  // none.
  changes->clear();
  EXPECT_EQ(changes->getParameterCount(), 0);
  EXPECT_EQ(changes->getParameterData(0), nullptr);
  IParamValueQueue* again = changes->addParameterData(&extra, &index);
  EXPECT_EQ(again, q) << "the list reuses its queues";
  EXPECT_EQ(again->getPointCount(), 0);
  EXPECT_EQ(again->getParameterId(), extra);
}

TEST(PlugFrame, ResizeViewChecks) {
  auto f = ComPtr<PlugFrame>::adopt(PlugFrame::make());
  ViewRect r{0, 0, 100, 50};
  // The rectangle is a good one; it is refused because set_window has not been called yet.
  EXPECT_EQ(f->resizeView(nullptr, &r), kInvalidArgument) << "no window";
  int resized = 0;
  int window = 0;
  f->set_window(&window, 0x10, FrameWindow{[&](IPlugView*, const ViewRect& rect) {
    // The subtraction cannot overflow here, because resizeView checks the rectangle before it
    // calls this; the 0 expected after the loop shows that no bad size got through.
    resized = rect.right - rect.left;
  }});
  // Sizes no window can have: an empty side, one past the 16 bits of a size message, and one
  // whose subtraction would leave 32 bits.
  for (ViewRect bad : {ViewRect{10, 0, 10, 50}, ViewRect{0, 0, max_window_side + 1, 50},
                       ViewRect{-10, 0, INT32_MAX, 50}, ViewRect{0, INT32_MIN, 100, 50}})
    EXPECT_EQ(f->resizeView(nullptr, &bad), kInvalidArgument)
        << bad.left << ' ' << bad.top << ' ' << bad.right << ' ' << bad.bottom;
  EXPECT_EQ(resized, 0);
  EXPECT_EQ(f->resizeView(nullptr, nullptr), kInvalidArgument);
  EXPECT_EQ(f->resizeView(nullptr, &r), kResultOk);
  EXPECT_EQ(resized, 100);
}

#ifndef _WIN32
namespace {

// A view's handler for the run loop: counts its calls, and may unregister itself from its call.
class LoopHandler final : public linux_ui::IEventHandler, public linux_ui::ITimerHandler {
 public:
  // Answers nothing, so the frame has to work with the handler pointers it is given.
  tresult queryInterface(const char*, void**) override { return kNoInterface; }
  // One override serves both bases, so event and timer registrations add to the same number.
  // release never deletes, because the test keeps the handler on its stack.
  std::uint32_t addRef() override { return ++refs; }
  std::uint32_t release() override { return --refs; }
  void onFDIsSet(int fd) override {
    ++fd_calls;
    std::uint64_t n = 0;
    // Reading an eventfd resets its counter, so the descriptor is no longer readable. Without this
    // it would stay ready after the call.
    [[maybe_unused]] ssize_t r = ::read(fd, &n, sizeof n);
  }
  void onTimer() override {
    ++timer_calls;
    // Ends the registration while its own callback is still running, so the loop may let go of the
    // handler only after onTimer returns.
    if (unregister_from_timer) loop->unregisterTimer(this);
  }
  // The test's own reference; anything above 1 is held by registrations.
  std::uint32_t refs = 1;
  int fd_calls = 0;
  int timer_calls = 0;
  bool unregister_from_timer = false;
  // Borrowed, with no reference held. It must be set before unregister_from_timer is turned on,
  // and used only while that run loop exists.
  linux_ui::IRunLoop* loop = nullptr;
};

// A new frame of a view of `library`, and its run loop.
ComPtr<linux_ui::IRunLoop> run_loop_of(ComPtr<PlugFrame>& frame, const void* library) {
  frame = ComPtr<PlugFrame>::adopt(PlugFrame::make());
  // Ties what is registered through this frame to the library, so that unloading it can end those
  // registrations.
  frame->set_library(library);
  void* obj = nullptr;
  EXPECT_EQ(frame->queryInterface(linux_ui::IRunLoop_iid.data(), &obj), kResultOk);
  // queryInterface added a reference, and adopt takes it over without adding another.
  return ComPtr<linux_ui::IRunLoop>::adopt(static_cast<linux_ui::IRunLoop*>(obj));
}

// Makes `fd` readable and runs the thread's pump.
void poke_descriptor(int fd) {
  // An eventfd takes writes of exactly 8 bytes and adds the value to its counter; any count above
  // 0 makes it readable.
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  window::dispatch_pending();
}

void tick(int ms) {
  // Moving the clock alone calls no handler; a due timer fires from the dispatch that follows.
  // This needs the manual clock to be on.
  window::sim::advance_clock(std::chrono::milliseconds(ms));
  window::dispatch_pending();
}

}  // namespace

// The frame is the host's run loop on Linux: the view's descriptors and timers are called from
// the thread's pump and hold a reference on their handler while registered. A registration lives
// until the plug-in unregisters it, through the frame it came through or through any other (a
// plug-in may keep one connection for all its editors, registered through the first editor's
// frame), or until its library is unloaded: an editor that closes and lets go of its frame ends
// none of them.
TEST(PlugFrame, RunLoopRegistrationsLiveUntilUnregisteredOrTheirLibraryIsUnloaded) {
  window::sim::use_manual_clock(true);
  auto module = rack_test::load("QvtGain");
  ASSERT_TRUE(module);
  const auto loop_of = [&](ComPtr<PlugFrame>& f) {
    return run_loop_of(f, module->library_handle());
  };
  ComPtr<PlugFrame> first_frame, second_frame;
  auto first = loop_of(first_frame);
  auto second = loop_of(second_frame);
  LoopHandler h;
  h.loop = first.get();
  // Non-blocking, so a read in onFDIsSet with nothing to read would return at once and not hang
  // the test.
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto poke = [fd] { poke_descriptor(fd); };

  EXPECT_EQ(first->registerEventHandler(nullptr, fd), kInvalidArgument);
  EXPECT_EQ(first->registerEventHandler(&h, -1), kInvalidArgument);
  ASSERT_EQ(first->registerEventHandler(&h, fd), kResultOk);
  ASSERT_EQ(first->registerTimer(&h, 50), kResultOk);
  // One reference of the test's own, one for the descriptor and one for the timer.
  EXPECT_EQ(h.refs, 3u) << "each registration holds the handler";
  EXPECT_EQ(run_loop_registrations(), 2u);

  window::dispatch_pending();
  EXPECT_EQ(h.fd_calls, 0) << "nothing to read yet";
  poke();
  EXPECT_EQ(h.fd_calls, 1);
  // One millisecond short of the 50 ms period; the next tick completes it.
  tick(49);
  EXPECT_EQ(h.timer_calls, 0);
  tick(1);
  EXPECT_EQ(h.timer_calls, 1);

  // A handler that unregisters itself from its own call is let go after that call.
  h.unregister_from_timer = true;
  tick(50);
  EXPECT_EQ(h.timer_calls, 2);
  EXPECT_EQ(h.refs, 2u);
  // Ten periods pass without a call.
  tick(500);
  EXPECT_EQ(h.timer_calls, 2) << "called after unregistering";
  EXPECT_EQ(first->unregisterTimer(&h), kInvalidArgument) << "not registered any more";

  // The first editor closes and lets go of its frame: what came through it goes on.
  first.reset();
  first_frame.reset();
  poke();
  EXPECT_EQ(h.fd_calls, 2);
  // Unregistered through the other frame.
  EXPECT_EQ(second->unregisterEventHandler(&h), kResultOk);
  EXPECT_EQ(h.refs, 1u);
  poke();
  EXPECT_EQ(h.fd_calls, 2);

  // The library is unloaded with its last module: what is left registered goes first.
  ASSERT_EQ(second->registerEventHandler(&h, fd), kResultOk);
  ASSERT_EQ(second->registerTimer(&h, 50), kResultOk);
  EXPECT_EQ(h.refs, 3u);
  auto other_module = rack_test::load("QvtGain");  // the same library, loaded again
  ASSERT_TRUE(other_module);
  // The rest depends on this: two modules sharing one library handle, so dropping the first must
  // not end the registrations.
  ASSERT_EQ(other_module->library_handle(), module->library_handle());
  module.reset();
  EXPECT_EQ(h.refs, 3u) << "the library is still loaded";
  other_module.reset();
  // Both registrations went with the last module, from 3 back to the test's own reference, though
  // the second frame still exists.
  EXPECT_EQ(h.refs, 1u);
  EXPECT_EQ(run_loop_registrations(), 0u);
  poke();
  EXPECT_EQ(h.fd_calls, 2);
  second.reset();
  ::close(fd);
  // The clock setting outlives this test, so it is put back for those that run after it in the
  // same process.
  window::sim::use_manual_clock(false);
}
#endif

// One thread takes both paths: edits made between enter_processing and leave_processing go through
// the ring, the others do not. take_edits must still give them in call order, 1, 2, 3, and leave
// nothing for the next call.
TEST(ComponentHandler, EditsKeepOrderAcrossThreads) {
  auto h = ComPtr<ComponentHandler>::adopt(ComponentHandler::make());
  h->performEdit(1, 0.1);
  h->enter_processing();
  h->performEdit(2, 0.2);  // this thread is now "inside process": lock-free ring
  h->leave_processing();
  h->performEdit(3, 0.3);
  h->restartComponent(1);
  h->restartComponent(4);
  std::vector<ParamEdit> expected = {{1, 0.1}, {2, 0.2}, {3, 0.3}};
  EXPECT_EQ(h->take_edits(), expected);
  EXPECT_TRUE(h->take_edits().empty());
  // Restart flags add up as bits until taken: 1 | 4 = 5. Taking them resets them to 0.
  EXPECT_EQ(h->take_restart_flags(), 5u);
  EXPECT_EQ(h->take_restart_flags(), 0u);
}
