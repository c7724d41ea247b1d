/* Libraries that fail at loading, each in its own way:
 *   QVT_LOADER_NO_FACTORY    exports none of the entry points
 *   QVT_LOADER_NULL_FACTORY  the module entry succeeds, GetPluginFactory returns null
 *   QVT_LOADER_BAD_ENTRY     the module entry returns false
 *   QVT_LOADER_VST2_MAIN     exports only the VST 2 entry "main"
 * Calls are appended to the file named by QVT_CALL_LOG. */
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>
#define QVT_EXPORT __declspec(dllexport)
#else
#define QVT_EXPORT __attribute__((visibility("default")))
#endif

static void rec(const char* line) {
  char path[1024];
#ifdef _WIN32
  DWORD n = GetEnvironmentVariableA("QVT_CALL_LOG", path, sizeof path);
  if (n == 0 || n >= sizeof path) return;
#else
  const char* p = getenv("QVT_CALL_LOG");
  if (!p || !*p) return;
  snprintf(path, sizeof path, "%s", p);
#endif
  FILE* f = fopen(path, "a");
  if (!f) return;
  fputs(line, f);
  fputc('\n', f);
  fclose(f);
}

#ifdef QVT_LOADER_NO_FACTORY
QVT_EXPORT int qvt_nothing(void) {
  rec("qvt_nothing");
  return 0;
}
#endif

#if defined(QVT_LOADER_NULL_FACTORY) || defined(QVT_LOADER_BAD_ENTRY)
#ifdef QVT_LOADER_BAD_ENTRY
#define QVT_ENTRY_RESULT false
#else
#define QVT_ENTRY_RESULT true
#endif
#ifdef _WIN32
QVT_EXPORT bool InitDll(void) {
  rec("module.entry");
  return QVT_ENTRY_RESULT;
}
QVT_EXPORT bool ExitDll(void) {
  rec("module.exit");
  return true;
}
#else
QVT_EXPORT bool ModuleEntry(void* handle) {
  rec(handle ? "module.entry" : "module.entry without handle");
  return QVT_ENTRY_RESULT;
}
QVT_EXPORT bool ModuleExit(void) {
  rec("module.exit");
  return true;
}
#endif
QVT_EXPORT void* GetPluginFactory(void) {
  rec("GetPluginFactory");
  return NULL;
}
#endif

#ifdef QVT_LOADER_VST2_MAIN
QVT_EXPORT void* main(void* callback) {
  (void)callback;
  rec("main");
  return NULL;
}
#endif
