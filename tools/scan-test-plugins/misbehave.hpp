#pragma once
// Misbehaviour of the scan test plug-ins during process(), chosen at build time:
//   SCAN_CRASH_PROCESS  crash on the first process call
//   SCAN_HANG_PROCESS   never return from the first process call
//   SCAN_NAN            write one NaN into every output block
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#if defined(SCAN_CRASH_PROCESS)
#define SCAN_PROCESS_HOOK(d) std::abort()
#elif defined(SCAN_HANG_PROCESS)
#define SCAN_PROCESS_HOOK(d) \
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1))
#elif defined(SCAN_NAN)
#define SCAN_PROCESS_HOOK(d)                                                           \
  do {                                                                                 \
    if ((d)->numOutputs > 0 && (d)->outputs[0].numChannels > 0 && (d)->numSamples > 0) \
      (d)->outputs[0].channelBuffers32[0][0] = std::nanf("");                          \
  } while (0)
#else
#define SCAN_PROCESS_HOOK(d) (void)(d)
#endif
