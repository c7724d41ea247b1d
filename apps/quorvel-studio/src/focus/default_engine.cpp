// The program's neural engine: the bundle built into the executable and the runtime library
// beside the executable.
#include "quorvel/base/files.hpp"
#include "quorvel/studio/focus/deep_filter.hpp"
#include "quorvel/studio/focus/focus_worker.hpp"

namespace quorvel::studio::focus {

NeuralEngineFactory default_focus_engine() {
  return []() -> std::expected<std::unique_ptr<NeuralEngine>, std::string> {
    DeepFilterOptions options;
    options.bundle = embedded_focus_model();
    if (options.bundle.empty()) return std::unexpected(std::string("no model in this build"));
    const auto exe = base::os::executable_path();
    options.runtime_library =
        exe ? exe->parent_path() / onnx_runtime_file_name() : onnx_runtime_file_name();
    return create_deep_filter_engine(options);
  };
}

}  // namespace quorvel::studio::focus
