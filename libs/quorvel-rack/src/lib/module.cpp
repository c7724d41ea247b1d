// Loading plug-in libraries and listing their classes.
#include "quorvel/rack/module.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/rack/testing/vst2_probe.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>

#include "lib/native/library.hpp"
#include "quorvel/rack/com.hpp"
#include "quorvel/rack/plugin_guard.hpp"
#include "quorvel/rack/text.hpp"
#include "quorvel/rack/vst2_adapter.hpp"

namespace quorvel::rack {

using namespace vst3;
namespace fs = std::filesystem;

namespace {

// The VST2 adapter unless a caller installs another probe.
std::atomic<Vst2Probe> vst2_probe{&probe_vst2};

#ifdef _WIN32
using EntryFn = bool (*)();
#else
using EntryFn = bool (*)(void*);
#endif
using ExitFn = bool (*)();
using GetFactoryFn = IPluginFactory* (*)();

// The library's own entry and exit: a call that throws counts as one that returned false.
bool call_entry(void* fn, [[maybe_unused]] void* library) {
  return guarded_call_or(nullptr, PluginCall::module, false, [&] {
#ifdef _WIN32
    return reinterpret_cast<EntryFn>(fn)();
#else
    return reinterpret_cast<EntryFn>(fn)(library);
#endif
  });
}

void call_exit(void* library) {
  if (void* exit_fn = native::platform_library.symbol(library, platform::module_exit))
    guarded_call(nullptr, PluginCall::module, [&] { reinterpret_cast<ExitFn>(exit_fn)(); });
}

// The modules alive per library: every module of one plug-in file has the same library (the
// system counts its loads), which is unloaded with the last of them.
struct LibraryCounts {
  std::mutex mutex;
  std::map<const void*, std::size_t> modules;
};
LibraryCounts& library_counts() {
  static LibraryCounts counts;
  return counts;
}

void count_module_of(const void* library) {
  LibraryCounts& c = library_counts();
  std::lock_guard lock(c.mutex);
  ++c.modules[library];
}

// Counts one module of the library off; whether it was the last.
bool last_of_library(const void* library) {
  LibraryCounts& c = library_counts();
  std::lock_guard lock(c.mutex);
  auto it = c.modules.find(library);
  if (it == c.modules.end() || --it->second > 0) return it == c.modules.end();
  c.modules.erase(it);
  return true;
}

}  // namespace

void set_vst2_probe(Vst2Probe probe) {
  vst2_probe.store(probe ? probe : &probe_vst2);
}

fs::path module_binary_path(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec) || ec) return path;
  fs::path name = path.filename();
  if (name.empty()) name = path.parent_path().filename();  // a path ending in a separator
  const fs::path binary = platform::binary_keeps_bundle_name || name.empty()
                              ? name
                              : fs::path(name).replace_extension(platform::binary_ending);
  return path / "Contents" / fs::path(std::string(platform::bundle_arch)) / binary;
}

std::string system_error_text(std::uint32_t code, std::string_view message) {
  std::uint32_t value =
      (code == 0 || static_cast<std::int32_t>(code) < 0) ? code : (0x80070000u | (code & 0xFFFFu));
  std::string_view m = message;
  while (!m.empty() &&
         (m.back() == ' ' || m.back() == '\t' || m.back() == '\r' || m.back() == '\n'))
    m.remove_suffix(1);
  if (m.empty()) return fmt::format("0x{:08X}", value);
  return fmt::format("{} (0x{:08X})", m, value);
}

std::expected<std::shared_ptr<PluginModule>, RackError> PluginModule::load(const fs::path& path) {
  fs::path binary = module_binary_path(path);
  std::string text = base::path_to_utf8_lossy(path);

  auto opened = native::platform_library.open(binary);
  if (!opened) return std::unexpected(RackError::load(text, opened.error()));
  void* library = *opened;

  // From here on, every failure that follows a successful entry call also calls the exit.
  bool entered = false;
  auto fail = [&](RackError e) -> std::expected<std::shared_ptr<PluginModule>, RackError> {
    if (entered) call_exit(library);
    native::platform_library.close(library);
    return std::unexpected(std::move(e));
  };

  if (void* entry = native::platform_library.symbol(library, platform::module_entry)) {
    if (!call_entry(entry, library))
      return fail(RackError::load(text, fmt::format("{} returned false", platform::module_entry)));
    entered = true;
  }

  IPluginFactory* factory = nullptr;
  bool adapts_vst2 = false;
  if (void* get = native::platform_library.symbol(library, "GetPluginFactory")) {
    factory = guarded_call_or(nullptr, PluginCall::module, static_cast<IPluginFactory*>(nullptr),
                              [&] { return reinterpret_cast<GetFactoryFn>(get)(); });
    if (!factory) return fail(RackError::no_factory(text));
  } else {
    void* vst2_entry = native::platform_library.symbol(library, "VSTPluginMain");
    if (!vst2_entry) vst2_entry = native::platform_library.symbol(library, "main");
    if (!vst2_entry) return fail(RackError::no_factory(text));
    Vst2Probe probe = vst2_probe.load();
    if (!probe) return fail(RackError::load(text, "VST 2 plugins are not supported"));
    auto made = probe(vst2_entry, path);
    if (!made) return fail(RackError::load(text, made.error()));
    factory = *made;
    adapts_vst2 = true;
  }

  PFactoryInfo info;
  std::memset(&info, 0, sizeof info);
  std::string vendor;
  if (guarded_call_or(nullptr, PluginCall::module, kInternalError,
                      [&] { return factory->getFactoryInfo(&info); }) == kResultOk)
    vendor = cstring_to_string(info.vendor, 64);

  std::shared_ptr<PluginModule> module(new PluginModule());
  count_module_of(library);
  module->library_ = library;
  module->path_ = path;
  module->vendor_ = std::move(vendor);
  module->factory_ = factory;
  module->adapts_vst2_ = adapts_vst2;
  return module;
}

PluginModule::~PluginModule() {
  // The library goes with its last module: what its editors left registered with the run loop
  // goes first, while its code is there.
  const bool last = library_ && last_of_library(library_);
  if (last) drop_run_loop_registrations(library_);
  if (factory_) guarded_call(nullptr, PluginCall::module, [&] { factory_->release(); });
  factory_ = nullptr;
  if (library_) {
    call_exit(library_);
    native::platform_library.close(library_);
    library_ = nullptr;
  }
}

namespace {

// The factory's extension interface `iid`, or null when it does not offer it.
template <class I>
I* query_factory(IPluginFactory* factory, const Uid& iid) {
  void* raw = nullptr;
  if (factory->queryInterface(iid.data(), &raw) != kResultOk || !raw) return nullptr;
  return static_cast<I*>(raw);
}

std::string field_text(const char* bytes, std::size_t capacity) {
  return cstring_to_string(bytes, capacity);
}
std::string field_text(const char16_t* units, std::size_t capacity) {
  return string128_to_string(units, capacity);
}

// The fields a class's name and vendor come from: none holds more than class_text_units of text.
static_assert(sizeof(PClassInfo{}.name) == class_text_units &&
              sizeof(PClassInfo2{}.name) == class_text_units &&
              sizeof(PClassInfo2{}.vendor) == class_text_units &&
              sizeof(PFactoryInfo{}.vendor) == class_text_units);
static_assert(std::size(PClassInfoW{}.name) == class_text_units &&
              std::size(PClassInfoW{}.vendor) == class_text_units);

// A record from PClassInfo2 or its unicode form PClassInfoW; a blank vendor is the module's.
template <class Info>
ClassInfo full_record(const Info& c, const std::string& module_vendor) {
  ClassInfo r;
  r.cid = cid_hex(std::span<const std::uint8_t, 16>(c.cid, 16));
  r.name = field_text(c.name, 64);
  r.category = field_text(c.category, 32);
  r.subcategories = field_text(c.subCategories, 128);
  r.vendor = field_text(c.vendor, 64);
  if (r.vendor.empty()) r.vendor = module_vendor;
  r.version = field_text(c.version, 64);
  r.sdk_version = field_text(c.sdkVersion, 64);
  return r;
}

}  // namespace

// Each class is read through the richest record its factory describes it with: PClassInfo2, then
// the unicode PClassInfoW (a factory may publish some or all of its classes through that call
// only), then the plain PClassInfo.
std::vector<ClassInfo> PluginModule::classes() const {
  // A factory that throws lists the classes it gave before.
  std::vector<ClassInfo> out;
  guarded_call(nullptr, PluginCall::module, [&] { list_classes(out); });
  return out;
}

void PluginModule::list_classes(std::vector<ClassInfo>& out) const {
  IPluginFactory2* f2 = query_factory<IPluginFactory2>(factory_, IPluginFactory2_iid);
  IPluginFactory3* f3 = query_factory<IPluginFactory3>(factory_, IPluginFactory3_iid);
  std::int32_t count = factory_->countClasses();
  for (std::int32_t i = 0; i < count; ++i) {
    if (f2) {
      PClassInfo2 c;
      std::memset(&c, 0, sizeof c);
      if (f2->getClassInfo2(i, &c) == kResultOk) {
        out.push_back(full_record(c, vendor_));
        continue;
      }
    }
    if (f3) {
      PClassInfoW c;
      std::memset(&c, 0, sizeof c);
      if (f3->getClassInfoUnicode(i, &c) == kResultOk) {
        out.push_back(full_record(c, vendor_));
        continue;
      }
    }
    PClassInfo c;
    std::memset(&c, 0, sizeof c);
    if (factory_->getClassInfo(i, &c) == kResultOk) {
      ClassInfo r;
      r.cid = cid_hex(std::span<const std::uint8_t, 16>(c.cid, 16));
      r.name = cstring_to_string(c.name, 64);
      r.category = cstring_to_string(c.category, 32);
      r.vendor = vendor_;
      out.push_back(std::move(r));
    }
  }
  if (f3) f3->release();
  if (f2) f2->release();
}

}  // namespace quorvel::rack
