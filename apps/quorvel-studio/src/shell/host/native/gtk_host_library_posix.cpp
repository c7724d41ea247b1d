// The Linux window host is the library libquorvel-gtk-host.so beside the program (see
// gtk_host.hpp). It is opened here, at every start but the scanner child's (main.cpp), so that
// the scanner child never loads GTK and WebKit.
#include "quorvel/base/files.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/studio/shell/gtk_host.hpp"
#include "quorvel/studio/shell/native_host.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

namespace quorvel::studio::shell {

namespace {

std::expected<const GtkHostLibrary*, std::string> open_once() {
  // Only the file beside the program itself: no search path can put another library in its place.
  const auto program = base::os::executable_path();
  if (!program) return std::unexpected(std::string("cannot find the program's own folder"));
  const std::filesystem::path file = program->parent_path() / gtk_host_library_file;
  // Every symbol is bound now, so that a library of another build fails here and not later.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(
        fmt::format("cannot load the window host: {}", why ? why : base::path_to_utf8_lossy(file)));
  }
  using Entry = const GtkHostLibrary* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, gtk_host_library_entry));
  const GtkHostLibrary* library = entry ? entry() : nullptr;
  if (library == nullptr) {
    ::dlclose(handle);
    return std::unexpected(fmt::format("the window host {} has no entry {}",
                                       base::path_to_utf8_lossy(file), gtk_host_library_entry));
  }
  return library;  // never closed: GTK and WebKit cannot be unloaded
}

}  // namespace

std::expected<const GtkHostLibrary*, std::string> open_gtk_host_library() {
  static const std::expected<const GtkHostLibrary*, std::string> opened = open_once();
  return opened;
}

std::expected<std::unique_ptr<Host>, std::string> make_native_host(NativeHostOptions options) {
  auto library = open_gtk_host_library();
  if (!library) return std::unexpected(library.error());
  return (*library)->make_host(std::move(options));
}

}  // namespace quorvel::studio::shell
