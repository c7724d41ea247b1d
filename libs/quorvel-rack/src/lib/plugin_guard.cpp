/*
 * Turns a recorded plug-in fault into a sentence for the user, naming the call that threw.
 */
#include "quorvel/rack/plugin_guard.hpp"

#include <fmt/format.h>

namespace quorvel::rack {

std::string_view plugin_call_name(PluginCall call) {
  switch (call) {
    case PluginCall::none:
      return "nothing";
    case PluginCall::module:
      return "its library entry";
    case PluginCall::create:
      return "set-up";
    case PluginCall::activate:
      return "setActive(true)";
    case PluginCall::processing:
      return "setProcessing";
    case PluginCall::process:
      return "process";
    case PluginCall::parameter:
      return "a parameter call";
    case PluginCall::state:
      return "a state call";
    case PluginCall::editor:
      return "its editor";
    case PluginCall::deactivate:
      return "setActive(false)";
    case PluginCall::terminate:
      return "terminate";
    case PluginCall::release:
      return "release";
  }
  // Reached only by a value outside the cases above; the switch has no default.
  return "an unknown call";
}

std::optional<std::string> plugin_fault_text(const PluginFault& fault) {
  // No failure gives no text, so a caller can test the result itself. A first fault in create
  // reads "set-up threw an exception".
  if (!fault.failed()) return std::nullopt;
  return fmt::format("{} threw an exception", plugin_call_name(fault.first()));
}

}  // namespace quorvel::rack
