#pragma once
// Debian's VST2 plug-ins (LSP, DPF, Dragonfly) for the tests that run them, and a HOME of their
// own: they write settings and caches there.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "quorvel/base/path_text.hpp"
#include "quorvel/base/testing/temp_folder.hpp"

namespace rack_test {

// Every plug-in file, in path order.
inline std::vector<std::filesystem::path> debian_vst2_plugins() {
  namespace fs = std::filesystem;
  std::vector<fs::path> out;
  for (const char* root : {"/usr/lib/vst", "/usr/lib/lxvst"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() != ".so" || !it->is_regular_file(ec)) continue;
      // The LSP core library exports no entry point of its own; its shims load it.
      if (quorvel::base::path_to_utf8_lossy(p.filename()).starts_with("lsp-plugins-vst2-"))
        continue;
      out.push_back(p);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A throwaway HOME (and XDG folders) for the process, while the object lives.
class PluginHome {
 public:
  PluginHome() {
    const std::filesystem::path& home = home_.path();
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  }

 private:
  quorvel::base::testing::TempFolder home_{"qv2-home"};
};

}  // namespace rack_test
