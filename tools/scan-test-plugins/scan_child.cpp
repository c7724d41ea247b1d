// The scanner child for the tests: "rack" "scan-one" <path> runs the same probe as the
// application. Other first words drive the process tests:
//   args <...>       prints each argument on its own line
//   exit <code>      ends with that exit code (decimal)
//   sleep            sleeps for five minutes
//   spam <bytes>     writes that many bytes of output, then a report line for "spam"
//   grandchild       starts a copy of itself that sleeps holding standard output, then ends
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <vector>

#include "quorvel/base/command_line.hpp"
#include "quorvel/rack/scan.hpp"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

void sleep_long() {
  std::this_thread::sleep_for(std::chrono::minutes(5));
}

void start_sleeping_copy([[maybe_unused]] const char* self) {
#ifdef _WIN32
  wchar_t exe[1024];
  GetModuleFileNameW(nullptr, exe, 1024);
  std::wstring cmd = L"\"" + std::wstring(exe) + L"\" sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(exe, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
#else
  if (fork() == 0) {
    sleep_long();
    _exit(0);
  }
#endif
}

}  // namespace

int main(int argc, char** raw_argv) {
  // The arguments as the parent gave them (on Windows the wide command line), as UTF-8.
  std::vector<std::string> texts = quorvel::base::command_line_arguments(argc, raw_argv);
  std::vector<char*> args;
  for (auto& a : texts) args.push_back(a.data());
  args.push_back(nullptr);
  argc = static_cast<int>(texts.size());
  char** argv = args.data();
  if (argc == 4 && std::strcmp(argv[1], "rack") == 0 && std::strcmp(argv[2], "scan-one") == 0) {
    quorvel::rack::scan_one_child(argv[3], "VESKO DUO", stdout, stderr);
    return 0;
  }
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
    return 0;
  }
  if (mode == "exit" && argc >= 3) return static_cast<int>(std::strtoul(argv[2], nullptr, 10));
  if (mode == "sleep") {
    sleep_long();
    return 0;
  }
  if (mode == "spam" && argc >= 3) {
    std::size_t n = std::strtoull(argv[2], nullptr, 10);
    std::string chunk(4096, 'x');
    chunk.back() = '\n';
    for (std::size_t done = 0; done < n; done += chunk.size()) {
      std::fwrite(chunk.data(), 1, std::min(chunk.size(), n - done), stdout);
    }
    std::printf(
        "\nQUORVEL-SCAN-REPORT:{\"path\":\"spam\",\"stamp\":0,\"status\":\"ok\",\"vendor\":\"\","
        "\"plugins\":[],\"scan_ms\":0}\n");
    return 0;
  }
  if (mode == "grandchild") {
    start_sleeping_copy(argv[0]);
    std::printf("started\n");
    return 0;
  }
  return 2;
}
