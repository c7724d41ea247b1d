#include "quorvel/studio/shell/single_instance.hpp"

#include <windows.h>

namespace quorvel::studio::shell {
namespace {

// The Windows guard is a named mutex of the user's session. This build has no window host, so a
// later start cannot hand its command line over: it is refused instead.
class MutexGuard final : public InstanceGuard {
 public:
  explicit MutexGuard(HANDLE mutex) : mutex_(mutex) {}
  ~MutexGuard() override { CloseHandle(mutex_); }
  void serve(OnMessage) override {}
  void stop() override {}

 private:
  HANDLE mutex_;
};

std::wstring wide(std::string_view s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace

std::filesystem::path instance_folder(std::string_view identifier, const InstanceOptions&) {
  return std::filesystem::path(std::string(identifier));
}

InstanceRole acquire_instance(std::string_view identifier, const InstanceMessage&,
                              const InstanceOptions&) {
  const std::wstring name = L"Local\\" + wide(identifier);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr)
    return GuardUnavailable{"CreateMutexW failed (os error " + std::to_string(GetLastError()) +
                            ")"};
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return HandOverFailed{"handing over to the running instance is not available in this build"};
  }
  return FirstInstance{std::make_shared<MutexGuard>(mutex)};
}

}  // namespace quorvel::studio::shell
