#pragma once
// Our test plug-ins as the session's tests use them: rack slots of them, the state blob of the gain
// plug-in, and activated processors whose instances a holder keeps alive.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/rack/instance.hpp"
#include "quorvel/rack/module.hpp"
#include "quorvel/studio/records/rack.hpp"
#include "quorvel/studio/session/graph_build.hpp"
#include "records_fixture.hpp"

namespace quorvel::studio::testing {

// A slot of one of our test plug-ins (its first class).
inline RackSlot plugin_slot(const std::string& bundle, std::optional<Quick> quick = std::nullopt) {
  auto module = rack::PluginModule::load(test_bundle(bundle));
  EXPECT_TRUE(module) << bundle;
  RackSlot s;
  s.path = test_bundle(bundle);
  s.cid = module ? (*module)->classes().front().cid : std::string();
  s.name = bundle;
  s.quick = std::move(quick);
  return s;
}

// The state blob of our gain plug-in at a gain parameter value (the gain is twice the value).
inline std::vector<std::uint8_t> gain_state_blob(double value) {
  std::vector<std::uint8_t> component(sizeof value);
  std::memcpy(component.data(), &value, sizeof value);
  return rack::encode_state_blob(component, {});
}

// Instances of our test plug-ins, made on the calling thread and kept until the holder goes.
class TestPlugins {
 public:
  rack::PluginInstance& instance(const std::string& bundle) {
    auto module = rack::PluginModule::load(test_bundle(bundle));
    EXPECT_TRUE(module) << bundle;
    auto made = rack::PluginInstance::create(*module, (*module)->classes().front().cid, "test");
    EXPECT_TRUE(made) << bundle;
    instances_.push_back(std::move(*made));
    return instances_.back();
  }
  // Activated as the graph build activates plug-ins.
  rack::PluginProcessor processor(const std::string& bundle) {
    auto active = instance(bundle).activate(plugin_rate, plugin_max_block);
    EXPECT_TRUE(active) << bundle;
    return std::move(*active);
  }

 private:
  std::vector<rack::PluginInstance> instances_;
};

}  // namespace quorvel::studio::testing
