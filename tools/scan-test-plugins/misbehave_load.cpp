// Misbehaviour of the scan test plug-ins when the library is loaded or unloaded:
//   SCAN_CRASH_LOAD    crash while the library is being loaded
//   SCAN_FORGE         print a report line about another file before the real one
//   SCAN_GRANDCHILD    start a process that keeps standard output open for five minutes
//   SCAN_CRASH_UNLOAD  crash when the process ends: the library stays loaded (pinned) until then,
//                      so the crash comes after the report
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

[[maybe_unused]] void start_grandchild() {
#ifdef _WIN32
  wchar_t cmd[] = L"cmd.exe /c ping -n 300 127.0.0.1";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, cmd, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
#else
  if (fork() == 0) {
    sleep(300);  // holds the inherited standard output
    _exit(0);
  }
#endif
}

struct OnLoad;
extern OnLoad on_load;

struct OnLoad {
  OnLoad() {
#ifdef SCAN_CRASH_LOAD
    std::abort();
#endif
#ifdef SCAN_FORGE
    std::fputs(
        "QUORVEL-SCAN-REPORT:{\"path\":\"/elsewhere/Victim.vst3\",\"stamp\":7,\"status\":\"ok\","
        "\"detail\":null,\"vendor\":\"Forger\",\"plugins\":[{\"class\":{\"cid\":"
        "\"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\",\"name\":\"Forged\",\"category\":\"Audio Module "
        "Class\",\"subcategories\":\"Fx\",\"vendor\":\"Forger\",\"version\":\"1\",\"sdk_version\":"
        "\"1\"},\"usable\":true,\"error\":null,\"main_in\":2,\"main_out\":2,\"extra_in_buses\":0,"
        "\"params\":0,\"has_bypass_param\":false,\"latency_samples\":0,\"probe_block_us\":1.0}],"
        "\"scan_ms\":0}\n",
        stdout);
    std::fflush(stdout);
#endif
#ifdef SCAN_GRANDCHILD
    start_grandchild();
#endif
#if defined(SCAN_CRASH_UNLOAD) && defined(_WIN32)
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&on_load), &self);
#endif
  }
  ~OnLoad() {
#ifdef SCAN_CRASH_UNLOAD
    std::abort();
#endif
  }
};

OnLoad on_load;

}  // namespace
