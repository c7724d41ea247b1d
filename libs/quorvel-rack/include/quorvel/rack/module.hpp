#pragma once
// A loaded plug-in library with its factory, and the records of the classes it offers.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/rack/rack_error.hpp"
#include "quorvel/rack/vst3.hpp"

namespace quorvel::rack {

// Where a VST3 bundle keeps its binary on this platform, and the library entry points.
namespace platform {
#ifdef _WIN32
inline constexpr std::string_view bundle_arch = "x86_64-win";
inline constexpr std::string_view binary_ending = ".vst3";
// The bundle's binary has the bundle's own name ("Gain.vst3"), not one ending in binary_ending.
inline constexpr bool binary_keeps_bundle_name = true;
inline constexpr const char* module_entry = "InitDll";
inline constexpr const char* module_exit = "ExitDll";
#else
inline constexpr std::string_view bundle_arch = "x86_64-linux";
inline constexpr std::string_view binary_ending = ".so";
inline constexpr bool binary_keeps_bundle_name = false;
inline constexpr const char* module_entry = "ModuleEntry";
inline constexpr const char* module_exit = "ModuleExit";
#endif
}  // namespace platform

struct ClassInfo {
  std::string cid;  // 32 upper-case hexadecimal digits
  std::string name;
  std::string category;
  std::string subcategories;
  std::string vendor;
  std::string version;
  std::string sdk_version;
  friend bool operator==(const ClassInfo&, const ClassInfo&) = default;
};

class PluginModule {
 public:
  static std::expected<std::shared_ptr<PluginModule>, RackError> load(
      const std::filesystem::path& path);

  // The factory's classes in factory order; never fails.
  std::vector<ClassInfo> classes() const;

  vst3::IPluginFactory* factory() const { return factory_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& vendor() const { return vendor_; }
  // The loaded library: the same for every module of one plug-in file.
  const void* library_handle() const { return library_; }
  // Whether the factory is the VST2 adapter's (the library has a VST 2.4 entry point and no VST3
  // factory): its objects are the rack's own code, which calls into the effect only where a call
  // made on them needs the effect.
  bool adapts_vst2() const { return adapts_vst2_; }

  ~PluginModule();
  PluginModule(const PluginModule&) = delete;
  PluginModule& operator=(const PluginModule&) = delete;

 private:
  void list_classes(std::vector<ClassInfo>& out) const;
  PluginModule() = default;
  void* library_ = nullptr;
  std::filesystem::path path_;
  std::string vendor_;
  vst3::IPluginFactory* factory_ = nullptr;  // one reference, owned
  bool adapts_vst2_ = false;
};

// The file to load for a plug-in path: a folder (bundle) maps to Contents/<arch>/<its binary>.
std::filesystem::path module_binary_path(const std::filesystem::path& path);
// The text of a Windows error code: the system's message and the result value, "... (0x8007007E)".
std::string system_error_text(std::uint32_t code, std::string_view message);

}  // namespace quorvel::rack
