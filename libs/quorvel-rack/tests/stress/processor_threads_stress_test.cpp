// An instance's owner thread and its audio thread working at the same time: parameter values in
// both directions, editor edits, and the processor ending on the audio thread.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "quorvel/rack/instance.hpp"

using namespace quorvel::rack;

TEST(ProcessorThreadsStress, OwnerAndAudioThreadMeetOnlyThroughRings) {
  auto module = PluginModule::load(std::filesystem::path(QVT_PLUGIN_DIR) / "QvtGain.vst3");
  ASSERT_TRUE(module) << module.error().display();
  auto inst = PluginInstance::create(*module, (*module)->classes().at(0).cid, "VESKO DUO");
  ASSERT_TRUE(inst);
  auto proc = inst->activate(48000.0, 480);
  ASSERT_TRUE(proc);

  std::atomic<bool> audio_done{false};
  std::thread audio([p = std::move(*proc), &audio_done]() mutable {
    std::vector<float> buf(960, 0.25f);
    for (int i = 0; i < 3000; ++i) p.process(buf, 2);
    audio_done = true;
  });  // the processor is dropped here, on the audio thread
  std::thread editor([&] {
    for (int i = 0; i < 2000; ++i) inst->core()->handler->performEdit(0, 0.5);
  });
  std::size_t edits = 0;
  for (int i = 0; !audio_done; ++i) {
    inst->set_param(3, (i % 100) / 100.0);  // echoed back from the audio thread
    edits += inst->take_edits().edits.size();
    std::this_thread::yield();
  }
  audio.join();
  editor.join();
  edits += inst->take_edits().edits.size();  // also ends the processor dropped on the audio thread
  EXPECT_GE(edits, 2000u);
  EXPECT_EQ(inst->stats().blocks.load(), 3000u);
  EXPECT_EQ(inst->stats().errors.load(), 0u);
}
