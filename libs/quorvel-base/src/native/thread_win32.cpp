// Windows thread names: SetThreadDescription / GetThreadDescription (Windows 10 1607 and later),
// looked up at run time so that the program still starts where they are missing.
#include "quorvel/base/thread.hpp"

#include <windows.h>

#include <limits>
#include <string>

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

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int count = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (count <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), count);
  return wide;
}

std::string narrow(const wchar_t* text) {
  const int count = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (count <= 1) return {};
  std::string out(static_cast<std::size_t>(count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), count, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(count - 1));
  return out;
}

}  // namespace

std::size_t os_thread_name_limit() {
  return std::numeric_limits<std::size_t>::max();
}

void set_os_thread_name(std::string_view name) {
  static const FARPROC proc = find_proc("SetThreadDescription");
  if (proc == nullptr) return;
  const std::wstring wide = widen(name);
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
  std::string out = narrow(description);
  LocalFree(description);
  return out;
}

}  // namespace quorvel::base
