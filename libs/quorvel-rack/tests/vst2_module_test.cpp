// Our own VST2 test effects loaded from their libraries through the module loader and driven as
// rack instances: classes, processing, both state formats, automation threads and the editor.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "quorvel/rack/instance.hpp"
#include "quorvel/rack/module.hpp"
#include "quorvel/rack/testing/window_sim.hpp"
#include "quorvel/rack/text.hpp"
#include "quorvel/rack/vst2_adapter.hpp"
#include "quorvel/rack/window.hpp"
#include "rack_test_support.hpp"

using namespace quorvel::rack;
using namespace quorvel::rack::vst3;
using rack_test::CallLog;
using rack_test::host_name;

namespace {

// The directory comes from the build through QV2_EFFECT_DIR. The throwing-effect test opens the
// same path with dlopen, so its handle and the module loader refer to one library image.
std::filesystem::path effect_path(const std::string& name) {
#ifdef _WIN32
  return std::filesystem::path(QV2_EFFECT_DIR) / (name + ".dll");
#else
  return std::filesystem::path(QV2_EFFECT_DIR) / (name + ".so");
#endif
}

// A failed load is recorded as a non-fatal failure and handed back as null, so a test that goes on
// to use the module has to assert on it first.
std::shared_ptr<PluginModule> load(const std::string& name) {
  auto m = PluginModule::load(effect_path(name));
  EXPECT_TRUE(m) << (m ? "" : m.error().display());
  return m ? *m : nullptr;
}

PluginInstance make(const std::string& name) {
  auto m = load(name);
  auto inst = PluginInstance::create(m, m->classes().at(0).cid, host_name);
  EXPECT_TRUE(inst) << inst.error().display();
  // The dereferenced result is not a local variable of its own, so without the explicit move the
  // return would ask for a copy.
  return std::move(*inst);
}

// The cast is unchecked: it holds only for instances of VST2 effects, whose controller is the
// adapter itself. The pointer is borrowed and must not be used after the instance is gone.
Vst2Plugin* adapter_of(const PluginInstance& inst) {
  return static_cast<Vst2Plugin*>(inst.core()->controller.get());
}

// Interleaved stereo sine, 1 kHz at 48 kHz, amplitude 0.5.
std::vector<float> sine(std::size_t frames) {
  std::vector<float> s(frames * 2);
  // Both channels carry the same value. 480 frames hold ten whole periods, and frame 12 is a
  // quarter period in, where the sample is 0.5.
  for (std::size_t k = 0; k < frames; ++k)
    s[2 * k] = s[2 * k + 1] = 0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * k / 48000.0f);
  return s;
}

}  // namespace

TEST(Vst2Module, ClassRecordsOfBothEntryPoints) {
  struct Row {
    const char* file;
    const char* name;
    std::int32_t unique_id;
  } rows[] = {{"Qv2Params", "Qv2 Params", 0x51763250}, {"Qv2Chunk", "Qv2 Chunk", 0x51763243}};
  for (const Row& r : rows) {
    // The log has to exist before the load, because the lines expected below begin with the
    // library's entry call.
    CallLog log;
    auto m = load(r.file);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->vendor(), "Quorvel Tests");
    auto classes = m->classes();
    ASSERT_EQ(classes.size(), 1u);
    const ClassInfo& c = classes[0];
    EXPECT_EQ(c.cid, cid_hex(vst2_class_id(r.unique_id, r.name)));
    EXPECT_EQ(c.name, r.name);
    EXPECT_EQ(c.category, "Audio Module Class");
    EXPECT_EQ(c.subcategories, "Fx|VST2");
    EXPECT_EQ(c.vendor, "Quorvel Tests");
    EXPECT_EQ(c.version, "1200");
    EXPECT_EQ(c.sdk_version, "VST 2.4");
    // The probe opened its own effect, was answered 2400 and closed it again.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"entry", "dispatch 0 0 0", "host version 2400",
                                                     "dispatch 1 0 0"}));
  }
}

TEST(Vst2Module, ProcessesAndKeepsStateInBothFormats) {
  for (const char* file : {"Qv2Params", "Qv2Chunk"}) {
    // The blob outlives the first instance, which is destroyed at the end of the inner block, so
    // what the second one restores can only have come from these bytes.
    std::vector<std::uint8_t> blob;
    {
      PluginInstance inst = make(file);
      ASSERT_EQ(inst.params().size(), 3u);
      EXPECT_EQ(inst.params()[0].title, "Gain");
      EXPECT_EQ(inst.params()[0].units, "dB");
      EXPECT_EQ(inst.params()[1].title, "Mix");
      EXPECT_EQ(inst.params()[2].title, "Parameter 3");
      // At 0.5 the text is the doubled gain followed by the unit. At 0.75 it already ends in a
      // percent sign, and no dB is added to it.
      EXPECT_EQ(inst.param_text(0, 0.5), "1.00 dB");
      EXPECT_EQ(inst.param_text(0, 0.75), "75%");

      auto proc = inst.activate(48000.0, 480);
      ASSERT_TRUE(proc) << proc.error().display();
      auto in = sine(480);
      auto buf = in;
      proc->process(buf, 2);  // gain 0.5 × 2: unity
      for (std::size_t i = 0; i < buf.size(); ++i) ASSERT_FLOAT_EQ(buf[i], in[i]) << i;
      inst.set_param(0, 0.25);
      // Processing works in place, so the input is copied in again before the second block.
      buf = in;
      proc->process(buf, 2);
      // Index 20 is the left sample of frame 10, about 0.483, well away from a zero crossing. Gain
      // 0.25 × 2 halves it to about 0.241, so silence would not pass.
      EXPECT_FLOAT_EQ(buf[20], in[20] * 0.5f);
      inst.deactivate(std::move(*proc));
      // Set after deactivation, so the saved state must also hold a value that no audio block has
      // carried.
      inst.set_param(1, 0.125);
      auto saved = inst.save_state();
      ASSERT_TRUE(saved);
      blob = *saved;
      auto parts = parse_state_blob(blob);
      ASSERT_TRUE(parts);
      std::string magic(parts->component.begin(), parts->component.begin() + 4);
      EXPECT_EQ(magic, std::string(file) == "Qv2Chunk" ? "QV2C" : "QV2P");
    }
    PluginInstance again = make(file);
    auto restored = again.restore_state(blob);
    ASSERT_TRUE(restored) << restored.error().display();
    auto* plugin = adapter_of(again);
    // A new instance starts at gain 0.5, so reading 0.25 shows that the restore took effect. Both
    // values are exact in binary and survive the trip through float.
    EXPECT_FLOAT_EQ(static_cast<float>(plugin->getParamNormalized(0)), 0.25f) << file;
    EXPECT_FLOAT_EQ(static_cast<float>(plugin->getParamNormalized(1)), 0.125f) << file;
    auto resaved = again.save_state();
    ASSERT_TRUE(resaved);
    EXPECT_EQ(*resaved, blob) << file;
    auto edits = again.take_edits().edits;
    if (std::string(file) == "Qv2Params") {
      EXPECT_TRUE(edits.empty()) << "the restore's own parameter writes came back as edits";
    } else {
      // A chunk is the effect's own business: what it reports while taking it is passed on.
      EXPECT_EQ(edits.size(), 3u);
    }
  }
}

TEST(Vst2Module, AutomationReachesTheHostFromTheEffectsThreads) {
  PluginInstance inst = make("Qv2Params");
  vst2::AEffect* e = adapter_of(inst)->effect();
  ASSERT_NE(e, nullptr);
  // From a thread of the effect's own.
  EXPECT_EQ(e->dispatcher(e, vst2::effVendorSpecific, 1, 2, nullptr, 0.75f), 1);
  // From the thread that owns the instance, outside any host write.
  EXPECT_EQ(e->dispatcher(e, vst2::effVendorSpecific, 2, 1, nullptr, 0.5f), 1);
  // The host's own writes, which the effect echoes as automation, are not edits.
  inst.set_param(0, 0.3);
  // Edits are expected in the order they were reported, and the write of 0.3 to parameter 0 must
  // leave none.
  auto edits = inst.take_edits().edits;
  EXPECT_EQ(edits, (std::vector<ParamEdit>{{2, static_cast<double>(0.75f)}, {1, 0.5}}));
}

TEST(Vst2Module, EditorIdlesOnTheWindowThreadAndAsksForItsSize) {
  CallLog log;
  PluginInstance inst = make("Qv2Params");
  auto* controller = inst.core()->controller.get();
  auto view = ComPtr<IPlugView>::adopt(controller->createView("editor"));
  ASSERT_TRUE(view);
  ViewRect size{};
  ASSERT_EQ(view->getSize(&size), kResultOk);
  EXPECT_EQ(size.right, 300);
  EXPECT_EQ(size.bottom, 200);

  // Declared before the frame, whose callback writes to it by reference, so it is still alive when
  // the frame is released.
  ViewRect asked{};
  auto frame = ComPtr<PlugFrame>::adopt(PlugFrame::make());
#ifndef _WIN32
  window::sim::use_manual_clock(true);
#endif
  auto w = window::create_window();
  ASSERT_TRUE(w) << w.error();
  frame->set_window(*w, 0x02CA0000, FrameWindow{[&](IPlugView*, const ViewRect& r) { asked = r; }});
  // The frame is set before attaching so that the effect's size request has somewhere to go.
  ASSERT_EQ(view->setFrame(frame.get()), kResultOk);
  ASSERT_EQ(view->attached(*w, std::string(vst2_editor_platform_type).c_str()), kResultOk);

  auto idles = [&] { return log.matching("dispatch 19").size(); };
  EXPECT_GE(rack_test::pump_until_idles(log, 2), 2u);
  // Exactly one request, answered with 1, takes the editor from 300 by 200 to the 320 by 240 that
  // the frame callback received.
  EXPECT_EQ(log.matching("sizeWindow"), std::vector<std::string>{"sizeWindow -> 1"});
  EXPECT_EQ(asked.right, 320);
  EXPECT_EQ(asked.bottom, 240);
  EXPECT_EQ(log.matching("dispatch 14"), std::vector<std::string>{"dispatch 14 0 0 window"});

  // Teardown runs from the inside out: the view is detached, loses its frame and is released
  // before its parent window is destroyed.
  ASSERT_EQ(view->removed(), kResultOk);
  view->setFrame(nullptr);
  EXPECT_EQ(log.matching("dispatch 15").size(), 1u);
  std::size_t after = idles();
#ifndef _WIN32
  // Moves the simulated clock on, so that an idle timer left running would come due in the
  // dispatch below.
  window::sim::advance_clock(std::chrono::milliseconds(300));
#endif
  window::dispatch_pending();
  EXPECT_EQ(idles(), after) << "no idle after removed";
  view.reset();
  window::destroy_window(*w);
#ifndef _WIN32
  // The clock mode is not tied to this window, so it is put back for the tests that follow.
  window::sim::use_manual_clock(false);
#endif
}

// Effects written for one host main thread meet no second thread inside their calls, also when
// instances live on threads of their own (the chunk call waits inside long enough to show it).
TEST(Vst2Module, CallsOutsideTheAudioPathReachEffectsOneAtATime) {
  auto m = load("Qv2Chunk");
  ASSERT_TRUE(m);
  const auto cid = m->classes().at(0).cid;
  std::vector<std::thread> threads;
  // Workers count failures instead of asserting, since a fatal assertion would only leave the
  // lambda. The total is read after the joins.
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        auto inst = PluginInstance::create(m, cid, host_name);
        if (!inst) {
          ++failures;
          continue;
        }
        auto saved = inst->save_state();
        // A failed save short-circuits the condition, so the restore never dereferences an empty
        // result.
        if (!saved || !inst->restore_state(*saved)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  PluginInstance probe = make("Qv2Chunk");
  vst2::AEffect* e = adapter_of(probe)->effect();
  ASSERT_NE(e, nullptr);
  // The probe made none of the calls above, so its answer must come from state the library shares
  // between instances. Holding the module in m keeps that library loaded.
  EXPECT_EQ(e->dispatcher(e, vst2::effVendorSpecific, 3, 0, nullptr, 0.0f), 0);
}

#ifndef _WIN32
// An effect that throws from its dispatcher or its processing: the adapter's guard keeps the
// throw out of the adapter's own (non-throwing) methods and notes it in the instance's fault.
TEST(Vst2Module, AnEffectThatThrowsIsNotedAndItsTeardownFinishes) {
  void* library = dlopen(effect_path("Qv2Throw").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto* throw_at = reinterpret_cast<int (*)(const char*)>(dlsym(library, "qv2_throw_at"));
  ASSERT_NE(throw_at, nullptr);
  struct Row {
    const char* point;
    PluginCall noted;
  } rows[] = {{"process", PluginCall::process}, {"mains-off", PluginCall::deactivate}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.point);
    // Held outside the block so that the fault can still be read once the instance has been torn
    // down.
    std::shared_ptr<PluginFault> fault;
    {
      PluginInstance inst = make("Qv2Throw");
      auto proc = inst.activate(48000.0, 480);
      ASSERT_TRUE(proc) << proc.error().display();
      fault = inst.fault();
      // Armed only after activation, so that setup completes normally and the throw lands in the
      // call named by the row.
      throw_at(row.point);
      const auto in = sine(480);
      auto buf = in;
      proc->process(buf, 2);
      // The first block meets the throw. The second must bypass the effect, which leaves the error
      // count at 1 and the buffer still equal to the input.
      proc->process(buf, 2);
      if (row.noted == PluginCall::process) {
        EXPECT_EQ(buf, in) << "the blocks pass dry";
        EXPECT_EQ(inst.stats().errors.load(), 1u) << "not called after it threw";
      }
      inst.deactivate(std::move(*proc));
    }
    EXPECT_EQ(fault->first(), row.noted);
    throw_at("");
  }
  // Released last, when the instances of both rows are gone. Until then this handle keeps the
  // library loaded, and with it the function behind throw_at.
  dlclose(library);
}
#endif
