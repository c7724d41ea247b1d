/*
 * Writes the call trace and reads whole-number settings from the environment. rec() looks up the
 * path, opens the file, adds its line and closes it again on every call, so earlier lines survive
 * a crash and a changed path takes effect at once.
 */
#pragma once
// Appends one line per call to the file named by QVT_CALL_LOG (nothing when unset).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#define QVT_EXPORT extern "C" __declspec(dllexport)
#else
#define QVT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace qvt {

inline bool log_path(char* out, unsigned size) {
#ifdef _WIN32
  DWORD n = GetEnvironmentVariableA("QVT_CALL_LOG", out, size);
  // A result of size or more means the path did not fit, which counts as no log.
  return n > 0 && n < size;
#else
  const char* p = std::getenv("QVT_CALL_LOG");
  if (!p || !*p) return false;
  std::snprintf(out, size, "%s", p);
  return true;
#endif
}

inline void rec(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void rec(const char* format, ...) {
  char path[1024];
  if (!log_path(path, sizeof path)) return;
  std::FILE* f = std::fopen(path, "a");
  if (!f) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(f, format, args);
  va_end(args);
  std::fputc('\n', f);
  std::fclose(f);
}

inline int env_int(const char* name, int fallback) {
#ifdef _WIN32
  char buf[64];
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  // Unset, empty or too long: use the fallback.
  if (n == 0 || n >= sizeof buf) return fallback;
  return std::atoi(buf);
#else
  const char* p = std::getenv(name);
  return p ? std::atoi(p) : fallback;
#endif
}

}  // namespace qvt
