// The simulated driver library: found through the simulated registry, served by the simulated
// console.
#include "quorvel/goxlr/driver_loader.hpp"
#include "quorvel/goxlr/sim_console.hpp"
#include "quorvel/hal/driver_api.hpp"
#include "quorvel/os/registry.hpp"
#include "quorvel/os/registry_sim.hpp"
#include "quorvel/os/windows_files.hpp"

namespace quorvel::goxlr {

// Checks the file, then the signature, and then wraps the console's function table instead of
// loading anything, so both refusals can be exercised. Without a verify_signature callback the
// signature step is skipped.
UsbResult<std::shared_ptr<UsbLibrary>> load_driver_library(const std::string& path,
                                                           DriverLoadOptions options) {
  if (!os::is_regular_file(path)) return std::unexpected(UsbError{"library file not found"});
  if (options.verify_signature && !options.verify_signature(path)) {
    return std::unexpected(UsbError{"the library's signature is not valid"});
  }
  auto library = make_tusb_library(sim::api(), std::move(options.library));
  if (!library) return std::unexpected(library.error());
  return std::shared_ptr<UsbLibrary>(std::move(*library));
}

// Writes the path to the registry and marks it as a file; load_driver_library refuses a path that
// is not one. Copying char by char suits an ASCII path.
void install_simulated_driver() {
  const std::u16string path(simulated_driver_path.begin(), simulated_driver_path.end());
  os::sim::registry_set_string(hal::driver_api_registry_key, u"", path, os::reg_sz);
  os::sim::set_entry(simulated_driver_path, os::sim::Entry::File);
}

}  // namespace quorvel::goxlr
