// Processing: block splitting, bus feeding, parameter exchange, failures, threads, allocations.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "quorvel/rack/instance.hpp"
#include "quorvel/rack/module.hpp"
#include "rack_test_support.hpp"

using namespace quorvel::rack;
using rack_test::CallLog;
using rack_test::host_name;

// ---------------------------------------------------------------------------------------------
// Allocation counting: every global allocation of this test binary (and of the plug-ins it loads
// on Linux, whose operator new resolves to this one) is counted while the flag is set.

namespace {
// Both atomics are constant-initialized, so they are ready before any static constructor
// allocates. Relaxed order is enough, since the tests set the flag, run the code and read the
// count on one thread.
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

// Counts the request before it is made, so a failed one counts too. An alignment of 0 stands for
// the default.
void* counted_alloc(std::size_t n, std::size_t align = 0) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure below and throw.
  if (n == 0) n = 1;
  void* p = nullptr;
  if (align > alignof(std::max_align_t)) {
#ifdef _WIN32
    p = _aligned_malloc(n, align);
#else
    // The pointer is not dependable after a failed call, so it is set to null for the check below.
    if (posix_memalign(&p, align, n) != 0) p = nullptr;
#endif
  } else {
    p = std::malloc(n);
  }
  if (!p) throw std::bad_alloc();
  return p;
}
// Out of line, so that the compiler does not pair a replaced operator new with free().
[[gnu::noinline]] void counted_free(void* p, std::size_t align = 0) {
#ifdef _WIN32
  // Memory from _aligned_malloc must go back through _aligned_free. This condition therefore has
  // to stay the same as the one in counted_alloc; on the other platforms free takes both kinds.
  if (align > alignof(std::max_align_t)) {
    _aligned_free(p);
    return;
  }
#else
  (void)align;
#endif
  std::free(p);
}
}  // namespace

// The forms of new and delete are replaced together, so that memory from counted_alloc comes back
// to counted_free.
void* operator new(std::size_t n) {
  return counted_alloc(n);
}
void* operator new[](std::size_t n) {
  return counted_alloc(n);
}
// Callers of this form expect null on failure, and an exception leaving a noexcept function would
// end the program.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
// The size is not needed, as free finds it by itself.
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}
// The alignment is passed on because it decides which free function Windows needs.
void operator delete(void* p, std::align_val_t a) noexcept {
  counted_free(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::align_val_t a) noexcept {
  counted_free(p, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept {
  counted_free(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept {
  counted_free(p, static_cast<std::size_t>(a));
}

namespace {

PluginInstance make(const std::string& plugin) {
  auto m = rack_test::load(plugin);
  EXPECT_TRUE(m) << plugin;
  auto inst = PluginInstance::create(m, rack_test::first_cid(m), host_name);
  EXPECT_TRUE(inst) << inst.error().display();
  return std::move(*inst);
}

// One line per block handed to the plug-in, including those it answers with a failure.
std::vector<std::string> process_lines(const CallLog& log) {
  return log.matching("processor.process ");
}

}  // namespace

// 10000 frames with a maximum of 8192 make blocks of 8192 and 1808. The second starts at 8192 /
// 48000 = 0.1707 seconds, which at 120 beats per minute is 0.3413 quarter notes.
TEST(PluginProcessor, SplitsLongBuffersIntoMaxBlocks) {
  CallLog log;
  auto inst = make("QvtRecorder");
  auto proc = inst.activate(48000.0, 8192);
  ASSERT_TRUE(proc);
  std::vector<float> buf(2 * 10000, 0.1f);
  proc->process(buf, 2);
  auto lines = process_lines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("processor.process n=8192 in=1 out=1 pts=0 music=0 "))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("processor.process n=1808 in=1 out=1 pts=8192 music=0.3413"))
      << lines[1];
  EXPECT_EQ(inst.stats().blocks.load(), 2u);
  EXPECT_EQ(inst.stats().frames.load(), 10000u);
  EXPECT_EQ(inst.stats().errors.load(), 0u);
  // The total is the sum of the block times, so it cannot be below the longest one.
  EXPECT_GE(inst.stats().total_ns.load(), inst.stats().max_ns.load());
  inst.deactivate(std::move(*proc));
}

TEST(PluginProcessor, ChannelMappingTable) {
  // The gain plug-ins are at unity by default; their main output is their main input.
  struct Row {
    const char* what;
    const char* plugin;
    std::size_t channels;
    // Processing works in place: the input is overwritten and then compared with the expected
    // output. The first mono row turns (1.0, 0.0) into 0.5 on both sides. Three samples in stereo
    // are one whole frame, and the remaining 0.9 stays as it was.
    std::vector<float> in, out;
  } rows[] = {
      {"stereo into mono bus: (L+R)/2 on both",
       "QvtMono",
       2,
       {1.0f, 0.0f, 0.5f, 0.5f},
       {0.5f, 0.5f, 0.5f, 0.5f}},
      {"mono into mono bus", "QvtMono", 1, {0.3f, -0.3f}, {0.3f, -0.3f}},
      {"mono into stereo bus, left back", "QvtGain", 1, {0.3f, -0.2f}, {0.3f, -0.2f}},
      {"stereo", "QvtGain", 2, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.3f, 0.4f}},
      {"four channels: 2 and 3 zeroed",
       "QvtGain",
       4,
       {0.1f, 0.2f, 0.7f, 0.8f},
       {0.1f, 0.2f, 0.0f, 0.0f}},
      {"trailing partial frame untouched", "QvtGain", 2, {0.1f, 0.2f, 0.9f}, {0.1f, 0.2f, 0.9f}},
      {"no input bus: silence", "QvtNoInput", 2, {0.1f, 0.2f}, {0.0f, 0.0f}},
  };
  // The row is not const because process writes into its input.
  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto inst = make(r.plugin);
    auto proc = inst.activate(48000.0, 480);
    ASSERT_TRUE(proc);
    proc->process(r.in, r.channels);
    ASSERT_EQ(r.in.size(), r.out.size());
    for (std::size_t i = 0; i < r.in.size(); ++i) EXPECT_FLOAT_EQ(r.in[i], r.out[i]) << i;
    inst.deactivate(std::move(*proc));
  }
}

TEST(PluginProcessor, BypassFlagPassesBlocksUnchangedUntilCleared) {
  CallLog log;
  auto inst = make("QvtRecorder");
  auto proc = inst.activate(48000.0, 480);
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->latency_samples(), 0u);
  const auto control = proc->control();
  ASSERT_TRUE(control);
  EXPECT_EQ(control->bypass.load(), 0u);
  // While the flag is set, a block neither reaches the plug-in nor counts in the statistics. The
  // processor stays active, so clearing the flag is enough to carry on.
  control->bypass.store(1);
  std::vector<float> buf(2 * 480, 0.25f);
  proc->process(buf, 2);
  EXPECT_TRUE(process_lines(log).empty());
  EXPECT_EQ(inst.stats().blocks.load(), 0u);
  control->bypass.store(0);
  proc->process(buf, 2);
  EXPECT_EQ(process_lines(log).size(), 1u);
  EXPECT_EQ(inst.stats().blocks.load(), 1u);
  inst.deactivate(std::move(*proc));
}

TEST(PluginProcessor, ShortBufferStillSwitchesProcessingOn) {
  CallLog log;
  auto inst = make("QvtRecorder");
  auto proc = inst.activate(48000.0, 480);
  ASSERT_TRUE(proc);
  // One sample in two channels is no whole frame. The plug-in is switched on all the same, but
  // gets no process call with zero frames.
  std::vector<float> one = {0.5f};
  proc->process(one, 2);
  EXPECT_EQ(one[0], 0.5f);
  EXPECT_EQ(log.matching("processor.setProcessing"),
            std::vector<std::string>{"processor.setProcessing 1"});
  EXPECT_TRUE(process_lines(log).empty());
  inst.deactivate(std::move(*proc));
}

// 250 frames with a maximum of 100 give blocks of 100, 100 and 50, hence three errors and no
// successful block.
TEST(PluginProcessor, FailingPluginPassesAudioDry) {
  auto inst = make("QvtFail");
  auto proc = inst.activate(48000.0, 100);
  ASSERT_TRUE(proc);
  std::vector<float> buf(2 * 250);
  // Each sample is different, so a shifted, swapped or partly written block would show.
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<float>(i) / 1000.0f;
  auto before = buf;
  proc->process(buf, 2);
  EXPECT_EQ(buf, before);
  EXPECT_EQ(inst.stats().errors.load(), 3u);
  EXPECT_EQ(inst.stats().blocks.load(), 0u);
  inst.deactivate(std::move(*proc));
}

// A value leaves the queue only after a block has succeeded: the first block fails with 0.3, the
// second carries it again, and the third has no parameter left.
TEST(PluginProcessor, ValuesOfAFailedBlockReachTheNextBlock) {
  CallLog log;
  rack_test::set_env("QVT_FAIL_BLOCKS", "1");
  auto inst = make("QvtFail");
  auto proc = inst.activate(48000.0, 64);
  // The setting is changed again right after activation, yet the first block still fails, so the
  // plug-in has read it by then.
  rack_test::set_env("QVT_FAIL_BLOCKS", "");
  ASSERT_TRUE(proc);
  ASSERT_TRUE(inst.set_param(0, 0.3));
  std::vector<float> buf(128, 0.0f);
  proc->process(buf, 2);
  proc->process(buf, 2);
  proc->process(buf, 2);
  auto lines = process_lines(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" 0@0=0.3 -> fail")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" 0@0=0.3")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("sig=4/4")) << "delivered once it succeeded: " << lines[2];
  inst.deactivate(std::move(*proc));
}

TEST(PluginProcessor, PendingValuesAndClamping) {
  CallLog log;
  auto inst = make("QvtRecorder");
  // Values are limited to the range 0 to 1 before they go anywhere: 1.5 arrives as 1 and -0.2 as
  // 0.
  ASSERT_TRUE(inst.set_param(0, 1.5));
  ASSERT_TRUE(inst.set_param(0, -0.2));
  ASSERT_TRUE(inst.set_param(3, 0.4));
  ASSERT_EQ(inst.pending().size(), 2u) << "one pending entry per id";
  EXPECT_EQ(inst.pending()[0].id, 0u);
  EXPECT_EQ(inst.pending()[0].value, 0.0);
  // The controller hears of each change, while the pending list keeps just the latest value per
  // id.
  EXPECT_EQ(log.matching("controller.setParamNormalized"),
            (std::vector<std::string>{"controller.setParamNormalized 0=1",
                                      "controller.setParamNormalized 0=0",
                                      "controller.setParamNormalized 3=0.4"}));

  auto proc = inst.activate(48000.0, 480);
  ASSERT_TRUE(proc);
  // Activation takes the pending values over, and the first block then delivers them.
  EXPECT_TRUE(inst.pending().empty());
  std::vector<float> buf(960, 0.0f);
  proc->process(buf, 2);
  EXPECT_TRUE(process_lines(log).back().ends_with(" 0@0=0 3@0=0.4")) << process_lines(log).back();
  inst.deactivate(std::move(*proc));

  // Set between two activations: arrives with the first block of the next one.
  ASSERT_TRUE(inst.set_param(0, 0.75));
  proc = inst.activate(48000.0, 480);
  ASSERT_TRUE(proc);
  proc->process(buf, 2);
  auto last = process_lines(log).back();
  // The position starts again at zero with each activation.
  EXPECT_TRUE(last.starts_with("processor.process n=480 in=1 out=1 pts=0 music=0 ")) << last;
  EXPECT_TRUE(last.ends_with(" 0@0=0.75")) << last;
  inst.deactivate(std::move(*proc));
}

TEST(PluginProcessor, ActivationRules) {
  auto inst = make("QvtGain");
  auto proc = inst.activate(48000.0, 480);
  ASSERT_TRUE(proc);
  // An instance has one processor at a time. The refused second call leaves the first one usable.
  auto again = inst.activate(48000.0, 480);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "plugin error: already active");
  inst.deactivate(std::move(*proc));
  EXPECT_FALSE(inst.active());
  // After deactivation, another rate and block size are accepted.
  EXPECT_TRUE(inst.activate(44100.0, 32).has_value());
}

TEST(PluginProcessor, OutputValuesReachTheController) {
  CallLog log;
  auto inst = make("QvtRecorder");
  auto proc = inst.activate(48000.0, 480);
  ASSERT_TRUE(proc);
  std::vector<float> buf(960, 0.25f);
  proc->process(buf, 2);
  // The clear shows that the controller is informed by take_edits on the owner's side.
  log.clear();
  inst.take_edits();
  // The plug-in reports parameter 1 from within process; its 0.25 equals the samples in the
  // buffer.
  EXPECT_EQ(log.matching("controller.setParamNormalized"),
            std::vector<std::string>{"controller.setParamNormalized 1=0.25"});
  inst.deactivate(std::move(*proc));
}

TEST(PluginProcessor, AudioThreadEditsAreLockFreeAndAllocationFree) {
  auto inst = make("QvtGain");
  auto proc = inst.activate(48000.0, 480);
  ASSERT_TRUE(proc);
  std::vector<float> buf(960, 0.1f);
  proc->process(buf, 2);  // first call switches processing on
  // Empties the edit list, so that the comparison further down sees only the edits made from here
  // on.
  inst.take_edits();

  // An edit made by the plug-in on an editor thread takes the locked path.
  std::thread([&] { inst.core()->handler->performEdit(0, 0.6); }).join();

  inst.set_param(3, 0.7);  // the plug-in echoes this back through performEdit inside process
  inst.set_param(0, 0.5);
  // The hook sees allocations of this binary.
  allocations = 0;
  // Checks the counter itself first, since a hook that is not in place would make the zero below
  // meaningless.
  counting = true;
  delete new int(1);
  counting = false;
  ASSERT_EQ(allocations.load(), 1u);

  allocations = 0;
  counting = true;
  // The two values set above go out with the first of these blocks, so delivering them and taking
  // the echo are covered by the count too.
  for (int i = 0; i < 50; ++i) proc->process(buf, 2);
  counting = false;
  EXPECT_EQ(allocations.load(), 0u) << "processing allocated";

  auto edits = inst.take_edits().edits;
  // The editor's 0.6 and the echoed 0.7 come back as edits. The host's own 0.5 for id 0 does not,
  // or it would show up here.
  std::vector<ParamEdit> expected = {{0, 0.6}, {3, 0.7}};
  EXPECT_EQ(edits, expected);
  EXPECT_EQ(inst.core()->handler->dropped_audio_edits(), 0u);
  inst.deactivate(std::move(*proc));
}

TEST(PluginProcessor, DroppedOnAnotherThreadEndsOnTheOwner) {
  CallLog log;
  auto inst = make("QvtRecorder");
  auto proc = inst.activate(48000.0, 480);
  ASSERT_TRUE(proc);
  // The processor moves into the thread's function object, which is destroyed on that thread. The
  // lambda is mutable because process changes the processor.
  std::thread audio([p = std::move(*proc)]() mutable {
    std::vector<float> buf(960, 0.0f);
    p.process(buf, 2);
  });  // the processor is dropped at the end of the audio thread
  // The join makes sure that the processor is gone before the log is read.
  audio.join();
  EXPECT_TRUE(log.matching("processor.setProcessing 0").empty())
      << "no plug-in call on that thread";
  inst.take_edits();  // the owner's regular call ends it
  EXPECT_EQ(log.matching("processor.setProcessing 0").size(), 1u);
}

TEST(PluginProcessor, OrphanedProcessorIsReapedByTheOwner) {
  CallLog log;
  // Declared outside the block, so that the processor can outlive its instance.
  std::optional<PluginProcessor> proc;
  {
    auto inst = make("QvtRecorder");
    auto p = inst.activate(48000.0, 480);
    ASSERT_TRUE(p);
    proc.emplace(std::move(*p));
  }  // the instance goes first; its processor still runs elsewhere
  // The plug-in must not be terminated while a processor can still call it.
  EXPECT_TRUE(log.matching("component.terminate").empty());
  std::thread audio([&] {
    std::vector<float> buf(960, 0.0f);
    proc->process(buf, 2);
    proc.reset();
  });
  audio.join();
  EXPECT_TRUE(log.matching("component.terminate").empty()) << "no teardown on the audio thread";
  // With the instance gone, nobody is left to call take_edits, so this free function does the
  // owner's part.
  reap_retired_processors();
  auto lines = log.lines();
  // Gives the position of the first match, or the number of lines if there is none.
  auto at = [&](const std::string& s) {
    return std::find(lines.begin(), lines.end(), s) - lines.begin();
  };
  EXPECT_LT(at("processor.setProcessing 0"), at("component.setActive 0"));
  EXPECT_LT(at("component.setActive 0"), at("component.terminate"));
  EXPECT_LT(at("component.terminate"), at("module.exit"));
  // Closes the chain: the last position lies inside the list and each earlier one is smaller, so
  // none of the four lines can be missing.
  EXPECT_LT(at("module.exit"), static_cast<std::ptrdiff_t>(lines.size()));
}

#ifndef _WIN32
// Our throwing test plug-in, with the entry point that throws chosen through its own export.
class ThrowingPlugin {
 public:
  // Opens the same binary that the rack loads. The system hands out one shared image for it, so a
  // choice made through this handle applies to the rack's instance as well.
  ThrowingPlugin() {
    library_ =
        dlopen(module_binary_path(rack_test::bundle("QvtThrow")).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library_, nullptr) << dlerror();
    if (library_)
      throw_at_ = reinterpret_cast<int (*)(const char*)>(dlsym(library_, "qvt_throw_at"));
  }
  ~ThrowingPlugin() {
    // Has to come before dlclose, after which the function pointer may point to unloaded code.
    choose("");
    if (library_) dlclose(library_);
  }
  void choose(const char* point) {
    // A failed ASSERT leaves only this function; the test that called it goes on.
    ASSERT_NE(throw_at_, nullptr);
    ASSERT_EQ(throw_at_(point), 1) << point;
  }

 private:
  void* library_ = nullptr;
  int (*throw_at_)(const char*) = nullptr;
};

TEST(PluginProcessor, APluginThatThrowsInProcessIsNotCalledAgainAndAllocatesNothing) {
  // "setProcessing" throws inside the first process call as well, because that call switches the
  // plug-in on.
  for (const char* point : {"process", "setProcessing"}) {
    SCOPED_TRACE(point);
    ThrowingPlugin thrower;
    CallLog log;
    auto inst = make("QvtThrow");
    auto proc = inst.activate(48000.0, 100);
    ASSERT_TRUE(proc);
    // Chosen after activation, so that creation and activation run normally.
    thrower.choose(point);
    std::vector<float> buf(2 * 250);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<float>(i) / 1000.0f;
    const auto before = buf;
    proc->process(buf, 2);
    EXPECT_EQ(buf, before) << "the block passes dry";
    EXPECT_EQ(inst.fault()->first(),
              std::string(point) == "process" ? PluginCall::process : PluginCall::processing);
    EXPECT_EQ(plugin_fault_text(*inst.fault()), std::string(point) + " threw an exception");
    EXPECT_TRUE(inst.fault()->stops_audio());
    // The number of log lines after the fault; it has to be the same after twenty more blocks.
    const std::size_t calls = log.lines().size();

    // Counting begins after the call that threw, so the zero applies to the later, dry blocks.
    allocations = 0;
    counting = true;
    for (int i = 0; i < 20; ++i) proc->process(buf, 2);
    counting = false;
    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_EQ(buf, before);
    EXPECT_EQ(log.lines().size(), calls) << "the plug-in is not called again";
    EXPECT_EQ(inst.stats().blocks.load(), 0u);
    thrower.choose("");
    inst.deactivate(std::move(*proc));
  }
}

// Teardown after the instance's owner let go: whatever the plug-in throws there stays in the
// teardown, which goes on to the end (terminate and the release still come).
TEST(PluginInstance, TeardownCallsThatThrowAreNotedAndTheTeardownFinishes) {
  struct Row {
    const char* point;
    PluginCall noted;
  } rows[] = {{"setActive(false)", PluginCall::deactivate},
              {"setProcessing", PluginCall::processing},
              {"terminate", PluginCall::terminate},
              {"release", PluginCall::release}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.point);
    ThrowingPlugin thrower;
    CallLog log;
    // Lives outside the block, so the record can still be read when instance and processor are
    // gone.
    std::shared_ptr<PluginFault> fault;
    {
      auto inst = make("QvtThrow");
      auto proc = inst.activate(48000.0, 64);
      ASSERT_TRUE(proc);
      std::vector<float> buf(128, 0.0f);
      proc->process(buf, 2);
      fault = inst.fault();
      // Set after a good block, so that only the teardown throws; for "setProcessing" this means
      // switching off.
      thrower.choose(row.point);
      // Locals end in reverse order, so this one goes before the processor, and the teardown has
      // to wait for the processor's end.
      PluginInstance gone = std::move(inst);  // the instance ends first, then its processor
    }
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->first(), row.noted);
    // Exactly one call each: a terminate that throws is not repeated, and it does not keep the
    // component from being destroyed.
    EXPECT_EQ(log.matching("component.terminate").size(), 1u);
    EXPECT_EQ(log.matching("component.destroy").size(), 1u);
  }
}
#endif
