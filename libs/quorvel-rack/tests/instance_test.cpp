// Instance set-up, buses, parameters, state blobs and the exact order of plug-in calls.
#include <gtest/gtest.h>

#include <cstring>

#include "quorvel/base/base64.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/rack/instance.hpp"
#include "quorvel/rack/text.hpp"
#include "rack_test_support.hpp"

using namespace quorvel::rack;
using rack_test::CallLog;
using rack_test::host_name;

namespace {

// Builds an instance by way of the plug-in's first class id. The local module pointer is gone on
// return, so the instance has to hold its own reference to the library. EXPECT is used because
// ASSERT returns without a value, which a function with a result does not allow.
PluginInstance make(const std::string& plugin) {
  auto m = rack_test::load(plugin);
  EXPECT_TRUE(m) << plugin;
  auto inst = PluginInstance::create(m, rack_test::first_cid(m), host_name);
  EXPECT_TRUE(inst) << inst.error().display();
  return std::move(*inst);
}

}  // namespace

// Compares the whole log as one list, so an extra, missing or swapped call fails as surely as a
// wrong value. The inner scope makes the instance end before the log is read, which brings the
// teardown lines into the comparison.
TEST(PluginInstance, WholeLifeInExactCallOrder) {
  CallLog log;
  {
    auto module = rack_test::load("QvtRecorder");
    ASSERT_TRUE(module);
    auto inst = PluginInstance::create(module, rack_test::first_cid(module), host_name);
    ASSERT_TRUE(inst) << inst.error().display();
    module.reset();  // the instance keeps the library loaded
    auto proc = inst->activate(48000.0, 480);
    ASSERT_TRUE(proc) << proc.error().display();
    // 960 samples over 2 channels are 480 frames, exactly the maximum block size, so the log holds
    // a single process line.
    std::vector<float> buf(960, 0.25f);
    proc->process(buf, 2);
    auto blob = inst->save_state();
    ASSERT_TRUE(blob);
    auto restored = inst->restore_state(*blob);
    ASSERT_TRUE(restored);
    EXPECT_TRUE(*restored);
    inst->deactivate(std::move(*proc));
  }
  // Turning processing on belongs to the first process call, not to activation. The controller is
  // initialized after the component and terminated before it, and the factory is released only
  // once both objects are destroyed.
  std::vector<std::string> expected = {
      "module.entry",
      "GetPluginFactory",
      "factory.createInstance component",
      "component.initialize",
      "component.getControllerClassId",
      "factory.createInstance controller",
      "controller.initialize host=VESKO DUO",
      "component.connect",
      "controller.connect",
      "component.notify id=qvt.hello n=7",
      "controller.setComponentHandler set",
      "component.getState",
      "controller.setComponentState bytes=8",
      "processor.setBusArrangements in=3 out=3 -> 0",
      "component.activateBus in 0 1",
      "component.activateBus out 0 1",
      "processor.canProcessSampleSize 0",
      "processor.setupProcessing mode=0 size=0 max=480 rate=48000",
      "component.setActive 1",
      "processor.setProcessing 1",
      "processor.process n=480 in=1 out=1 pts=0 music=0 rate=48000 tempo=120 state=22702 sig=4/4",
      "component.getState",
      "controller.getState",
      "component.setState bytes=8",
      "controller.setComponentState bytes=8",
      "controller.setState bytes=12",
      "processor.setProcessing 0",
      "component.setActive 0",
      "component.disconnect",
      "controller.disconnect",
      "controller.setComponentHandler null",
      "controller.terminate",
      "component.terminate",
      "controller.destroy",
      "component.destroy",
      "factory.release",
      "module.exit",
  };
  EXPECT_EQ(log.lines(), expected);
}

// This plug-in is a single object, so the expected teardown has no disconnect lines and no
// terminate or destroy for a separate controller.
TEST(PluginInstance, TeardownOfAnActiveInstanceWithoutDeactivate) {
  CallLog log;
  {
    auto inst = make("QvtGain");
    auto proc = inst.activate(48000.0, 64);
    ASSERT_TRUE(proc);
    std::vector<float> buf(128, 0.0f);
    proc->process(buf, 2);
    // Drops the set-up and processing lines, so that the comparison covers the teardown alone.
    log.clear();
    // The processor ends first (same thread), then the instance; the core's end turns it off.
  }
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"processor.setProcessing 0", "component.setActive 0",
                                      "controller.setComponentHandler null", "component.terminate",
                                      "component.destroy", "factory.release", "module.exit"}));
}

// The number after "->" is the plug-in's answer: 0 ends the negotiation, 1 leads to the next
// proposal. QvtMono refuses 3/3, then 80000/3, and accepts 80000/80000, which leaves one channel
// on each main bus.
TEST(PluginInstance, BusNegotiationTable) {
  struct Row {
    const char* plugin;
    std::vector<std::string> proposals;
    std::size_t in_buses, out_buses, main_in, main_out;
  } rows[] = {
      {"QvtGain", {"in=3 out=3 -> 0"}, 1, 1, 2, 2},
      {"QvtMono",
       {"in=3 out=3 -> 1", "in=80000 out=3 -> 1", "in=80000 out=80000 -> 0"},
       1,
       1,
       1,
       1},
      {"QvtNoInput", {"in= out=3 -> 0"}, 0, 1, 0, 2},
      {"QvtManyBuses", {"in=3,3,3,3,3,3,3,3 out=3,3,3 -> 0"}, 8, 3, 2, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.plugin);
    // A fresh log per row, made before the instance, because the proposals are sent during
    // creation.
    CallLog log;
    auto inst = make(r.plugin);
    std::vector<std::string> proposals;
    for (auto& l : log.matching("processor.setBusArrangements "))
      proposals.push_back(l.substr(std::strlen("processor.setBusArrangements ")));
    EXPECT_EQ(proposals, r.proposals);
    EXPECT_EQ(inst.buses().in_buses, r.in_buses);
    EXPECT_EQ(inst.buses().out_buses, r.out_buses);
    EXPECT_EQ(inst.buses().main_in, r.main_in);
    EXPECT_EQ(inst.buses().main_out, r.main_out);
  }
}

// Switched-off buses get an explicit call too: input 0 on, inputs 1 to 7 off, then output 0 on and
// outputs 1 and 2 off. Inputs come before outputs.
TEST(PluginInstance, ManyBusesOnlyBusZeroSwitchedOn) {
  CallLog log;
  auto inst = make("QvtManyBuses");
  std::vector<std::string> expected;
  expected.push_back("component.activateBus in 0 1");
  for (int i = 1; i < 8; ++i)
    expected.push_back("component.activateBus in " + std::to_string(i) + " 0");
  expected.push_back("component.activateBus out 0 1");
  for (int i = 1; i < 3; ++i)
    expected.push_back("component.activateBus out " + std::to_string(i) + " 0");
  EXPECT_EQ(log.matching("component.activateBus"), expected) << "buses 8..11 are not touched";
}

// Three stages at which creation can stop: the id is not in the class list, the class has the
// wrong category, or the factory itself refuses to create a listed class.
TEST(PluginInstance, CreateFailuresTable) {
  auto gain = rack_test::load("QvtGain");
  auto split = rack_test::load("QvtSplit");
  auto cases = rack_test::load("QvtClasses");
  ASSERT_TRUE(gain && split && cases);
  // Class ids are compared with their case, so the lowercase form of an existing id counts as
  // unknown.
  const std::string lower = quorvel::base::to_ascii_lowercase(rack_test::first_cid(gain));
  struct Row {
    std::shared_ptr<PluginModule> module;
    std::string cid;
    std::string display;
  } rows[] = {
      {gain, lower, "plugin error: class " + lower + " not found"},
      {split, split->classes().at(1).cid,
       "unsupported plugin: Qvt Split Controller is a Component Controller Class"},
      {cases, cases->classes().at(0).cid, "plugin error: createInstance failed (1)"},
  };
  for (const Row& r : rows) {
    auto inst = PluginInstance::create(r.module, r.cid, host_name);
    ASSERT_FALSE(inst);
    EXPECT_EQ(inst.error().display(), r.display);
  }
}

// The third parameter has id 3 and not 2, so ids must not be taken for positions in the list.
TEST(PluginInstance, ParametersAndTexts) {
  auto inst = make("QvtGain");
  std::vector<ParamInfo> expected = {
      {"Gain", "x", 0.5, 0, 0, 1}, {"Level", "", 0.0, 1, 0, 2}, {"Echo", "", 0.0, 3, 0, 1}};
  EXPECT_EQ(inst.params(), expected);
  // 0.5 is the default value of the gain and reads as a factor of 1.00.
  EXPECT_EQ(inst.param_text(0, 0.5), "1.00 x");
  // A parameter without a text of its own gives nullopt, not an empty string.
  EXPECT_EQ(inst.param_text(1, 0.5), std::nullopt);
  // Also true for a single object that acts as both component and controller.
  EXPECT_TRUE(inst.has_controller());
}

// The layout is 8 magic bytes, a 4-byte little-endian length, the component bytes, a second such
// length and the controller bytes. Here that makes 8 + 4 + 3 + 4 + 1 = 20 bytes.
TEST(StateBlob, LayoutAndValidationTable) {
  std::vector<std::uint8_t> comp = {1, 2, 3}, ctrl = {9};
  auto blob = encode_state_blob(comp, ctrl);
  std::vector<std::uint8_t> expected = {'Q', 'V', 'L', 'S', 'T', 'A', 'T', '1', 3, 0,
                                        0,   0,   1,   2,   3,   1,   0,   0,   0, 9};
  EXPECT_EQ(blob, expected);

  auto with_tail = blob;
  with_tail.push_back(0xEE);
  // The controller length still says 1, but no byte follows it.
  std::vector<std::uint8_t> short_one(blob.begin(), blob.end() - 1);
  auto bad_magic = blob;
  // The last magic byte counts as well, so a blob that ends its magic in another digit is refused.
  bad_magic[7] = '2';
  auto empty_parts = encode_state_blob({}, {});
  struct Row {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool valid;
    // Expected part sizes, read only for valid rows. The smallest valid blob has 8 + 4 + 4 = 16
    // bytes; 11 bytes end inside the first length, and 14 bytes hold 2 of the 3 component bytes
    // announced.
    std::size_t c, k;
  } rows[] = {
      {"as written", blob, true, 3, 1},
      {"extra bytes after", with_tail, true, 3, 1},
      {"one byte short", short_one, false, 0, 0},
      {"wrong magic", bad_magic, false, 0, 0},
      {"16 bytes, both empty", empty_parts, true, 0, 0},
      {"11 bytes", std::vector<std::uint8_t>(blob.begin(), blob.begin() + 11), false, 0, 0},
      {"component length too long", std::vector<std::uint8_t>(blob.begin(), blob.begin() + 14),
       false, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto parts = parse_state_blob(r.bytes);
    ASSERT_EQ(parts.has_value(), r.valid);
    if (parts) {
      EXPECT_EQ(parts->component.size(), r.c);
      EXPECT_EQ(parts->controller.size(), r.k);
    }
  }
}

TEST(PluginInstance, SaveAndRestoreState) {
  auto inst = make("QvtGain");
  auto blob = inst.save_state();
  ASSERT_TRUE(blob);
  // 8 magic bytes, 4 for the length, 8 for one double and 4 for a controller length of zero.
  ASSERT_EQ(blob->size(), 24u) << "single object: no controller state";
  double gain = 0;
  // The component bytes start at offset 12, after magic and length. That is no multiple of 8, so
  // the double is copied out and not read in place.
  std::memcpy(&gain, blob->data() + 12, 8);
  EXPECT_EQ(gain, 0.5);

  // A saved value is restored into a fresh instance.
  double v = 0.125;
  std::vector<std::uint8_t> comp(8);
  std::memcpy(comp.data(), &v, 8);
  CallLog log;
  auto other = make("QvtGain");
  auto ok = other.restore_state(encode_state_blob(comp, {}));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  // An empty controller part means that the call is left out, not made with zero bytes.
  EXPECT_TRUE(log.matching("controller.setState").empty());
  // The log was started before creation, which can pass component state to the controller as well,
  // so only the latest line is looked at.
  EXPECT_EQ(log.matching("controller.setComponentState").back(),
            "controller.setComponentState bytes=8");
  auto again = other.save_state();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, encode_state_blob(comp, {}));

  auto bad = other.restore_state(std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "plugin error: not a QUORVEL plugin state");
  // A well-formed blob with two empty parts passes the format check and is then refused by the
  // plug-in, hence a different error from the three stray bytes above.
  auto rejected = other.restore_state(encode_state_blob({}, {}));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().display(), "plugin error: setState rejected");
}

TEST(PluginInstance, StateSurvivesItsSlotTextForm) {
  auto inst = make("QvtSplit");
  auto blob = inst.save_state();
  ASSERT_TRUE(blob);
  // Component state (8 bytes) and the separate controller's state (12 bytes) both present.
  auto parts = parse_state_blob(*blob);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->component.size(), 8u);
  EXPECT_EQ(parts->controller.size(), 12u);

  std::string text = quorvel::base::base64_encode(*blob);
  auto decoded = quorvel::base::base64_decode(text);
  ASSERT_TRUE(decoded);
  CallLog log;
  auto other = make("QvtSplit");
  // Creation hands state to the controller too; without this, its lines would come ahead of the
  // three expected ones.
  log.clear();
  auto ok = other.restore_state(*decoded);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_TRUE(*ok);
  // The controller first receives the component's 8 bytes and then its own 12, so its own state
  // has the last word.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"component.setState bytes=8",
                                                   "controller.setComponentState bytes=8",
                                                   "controller.setState bytes=12"}));
}
