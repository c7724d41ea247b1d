// Windows thread names: SetThreadDescription / GetThreadDescription (Windows 10 1607 and later),
// looked up at run time so that the program still starts where they are missing.
#include "quorvel/base/thread.hpp"

#include <windows.h>

#include <limits>
#include <string>

#include "quorvel/base/text.hpp"

namespace quorvel::base {
namespace {

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

FARPROC find_proc(const char* name) {
  for (const wchar_t* module : {L"kernel32.dll", L"kernelbase.dll"}) {
    if (HMODULE handle = GetModuleHandleW(module); handle != nullptr) {
      if (FARPROC proc = GetProcAddress(handle, name); proc != nullptr) return proc;
    }
  }
  return nullptr;
}

template <class Fn>
Fn cast_proc(FARPROC proc) {
  // Through void(*)() so that the compiler accepts the change of signature.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

}  // namespace

std::size_t os_thread_name_limit() {
  return std::numeric_limits<std::size_t>::max();
}

void set_os_thread_name(std::string_view name) {
  static const FARPROC proc = find_proc("SetThreadDescription");
  if (proc == nullptr) return;
  const std::wstring wide = utf8_to_wide_lossy(name);
  cast_proc<SetDescription>(proc)(GetCurrentThread(), wide.c_str());
}

std::string os_thread_name() {
  static const FARPROC proc = find_proc("GetThreadDescription");
  if (proc == nullptr) return {};
  PWSTR description = nullptr;
  if (FAILED(cast_proc<GetDescription>(proc)(GetCurrentThread(), &description)) ||
      description == nullptr) {
    return {};
  }
  std::string out = wide_to_utf8_lossy(description);
  LocalFree(description);
  return out;
}

}  // namespace quorvel::base
