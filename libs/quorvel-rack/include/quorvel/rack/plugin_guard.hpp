#pragma once
// The one guard around every call into plug-in code. A plug-in is foreign code: whatever it throws
// (a C++ exception from a library built with our runtime) stays inside the guard, the call counts
// as failed and the plug-in's first fault is kept for its owner to show. The guard takes no lock
// and allocates nothing, so the audio path uses it too.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorvel::rack {

// The entry points of a plug-in, as its fault names them.
enum class PluginCall : std::uint8_t {
  none,
  module,      // the library's entry, factory and class calls
  create,      // createInstance, initialize, queries, controller set-up, buses, parameters
  activate,    // canProcessSampleSize, setupProcessing, setActive(true)
  processing,  // setProcessing
  process,     // process (and a VST2 effect's processReplacing)
  parameter,   // setParamNormalized, getParamNormalized, getParamStringByValue
  state,       // getState, setState, setComponentState
  editor,      // createView and the view's calls
  deactivate,  // setActive(false)
  terminate,   // disconnect, setComponentHandler(null), terminate
  release,     // release (and addRef, queryInterface)
};

// What the call was, in a fault's text: "setActive(false)", "process", ...
std::string_view plugin_call_name(PluginCall call);

// A plug-in's first fault: written by whichever thread made the failing call (the audio thread
// included), read by the owner. Shared, so that it outlives the plug-in's teardown.
class PluginFault {
 public:
  // Keeps `call` when it is the first fault.
  void note(PluginCall call) noexcept {
    PluginCall none = PluginCall::none;
    first_.compare_exchange_strong(none, call, std::memory_order_acq_rel);
  }
  PluginCall first() const noexcept { return first_.load(std::memory_order_acquire); }
  bool failed() const noexcept { return first() != PluginCall::none; }
  // Whether the plug-in's audio processing is what failed: its processor no longer calls it.
  bool stops_audio() const noexcept {
    PluginCall c = first();
    return c == PluginCall::process || c == PluginCall::processing;
  }

 private:
  std::atomic<PluginCall> first_{PluginCall::none};
};

// "{call} threw an exception": the fault's text, or none when there was no fault.
std::optional<std::string> plugin_fault_text(const PluginFault& fault);

// Runs `f`, a call into plug-in code. Its result, or none when it threw; the fault (when given)
// then keeps `call`.
template <class F>
auto guarded_call(PluginFault* fault, PluginCall call, F&& f) noexcept
    -> std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, bool,
                          std::optional<std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)();
      return true;
    } else {
      return std::forward<F>(f)();
    }
  } catch (...) {
    if (fault != nullptr) fault->note(call);
    if constexpr (std::is_void_v<R>) {
      return false;
    } else {
      return std::nullopt;
    }
  }
}

// The same, with `fallback` standing in for the result of a call that threw.
template <class F, class R = std::invoke_result_t<F>>
R guarded_call_or(PluginFault* fault, PluginCall call, R fallback, F&& f) noexcept {
  auto r = guarded_call(fault, call, std::forward<F>(f));
  return r ? std::move(*r) : std::move(fallback);
}

}  // namespace quorvel::rack
