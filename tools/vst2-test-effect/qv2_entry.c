/* The exported VST 2.4 entry point of a test effect: "main" or "VSTPluginMain". */
#ifdef _WIN32
#define QV2_EXPORT __declspec(dllexport)
#else
#define QV2_EXPORT __attribute__((visibility("default")))
#endif

void* qv2_create(void* host);

#ifdef QV2_ENTRY_MAIN
QV2_EXPORT void* main(void* host) {
  return qv2_create(host);
}
#else
QV2_EXPORT void* VSTPluginMain(void* host) {
  return qv2_create(host);
}
#endif
