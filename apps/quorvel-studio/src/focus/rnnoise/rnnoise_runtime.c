/* wasm2c's runtime, as Debian's wabt ships it, built with our trap handler (see
 * rnnoise_module.c) and with bounds checks in place of guard pages and signal handlers. */
#include "wasm-rt.h"

void quorvel_rnnoise_trap(wasm_rt_trap_t code);
#define WASM_RT_TRAP_HANDLER quorvel_rnnoise_trap

#include "wasm-rt-impl.c"
