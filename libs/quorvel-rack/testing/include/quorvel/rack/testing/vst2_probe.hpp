#pragma once
// The module loader's VST2 probe, replaceable by tests that load a VST2 library with a probe of
// their own (module.cpp keeps the one in use).
#include <expected>
#include <filesystem>
#include <string>

#include "quorvel/rack/vst3.hpp"

namespace quorvel::rack {

// The VST2 adapter's probe: given the library's VST 2.4 entry point and the path, a factory with
// one reference owned by the caller, or an error text. The VST2 adapter's probe_vst2 unless
// replaced; null puts the adapter back.
using Vst2Probe = std::expected<vst3::IPluginFactory*, std::string> (*)(
    void* entry, const std::filesystem::path& path);
void set_vst2_probe(Vst2Probe probe);

}  // namespace quorvel::rack
