/* The host side of the translated module: its two imports, the trap handler, and one instance per
 * suppressor state. */
#include "rnnoise_module.h"

#include <setjmp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "rnnoise.h"
#include "rnnoise_kernels.h"

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#define QUORVEL_HAVE_MXCSR 1
#endif

enum { frame_samples = 480, frame_bytes = frame_samples * 4 };

struct QuorvelRnnoise {
  Z_rnnoise_instance_t instance;
  struct Z_a_instance_t env;
  u32 state;
  u32 buffer;
  int broken;
};

/* emscripten_resize_heap(bytes): 1 when the memory holds `bytes`. It never grows: the translation
 * makes its largest size its first (the bounds checks take that size as a constant), so a request
 * for more fails, and the module's allocation answers no state. */
u32 Z_aZ_a(struct Z_a_instance_t* env, u32 bytes) {
  return bytes <= env->memory->size ? 1 : 0;
}

/* emscripten_memcpy_big(dst, src, n), within the module's memory. */
void Z_aZ_b(struct Z_a_instance_t* env, u32 dst, u32 src, u32 n) {
  wasm_rt_memory_t* m = env->memory;
  if ((uint64_t)dst + n > m->size || (uint64_t)src + n > m->size) wasm_rt_trap(WASM_RT_TRAP_OOB);
  memmove(m->data + dst, m->data + src, n);
}

/* A trap (out-of-bounds access and the like) returns to the call that ran the module, on the
 * thread that ran it; the runtime's own handler would jump to one buffer shared by all threads. */
static _Thread_local jmp_buf* trap_target;

void quorvel_rnnoise_trap(wasm_rt_trap_t code) {
  (void)code;
  if (trap_target != NULL) longjmp(*trap_target, 1);
  abort();
}

/* The network's filters and recurrent states decay towards zero on a quiet input and spend most
 * of their time in denormal numbers, each operation on one many times slower than a normal one.
 * A frame runs with denormals read and written as zero (nothing audible: they lie more than
 * 800 dB below full scale); the calling thread's own mode is put back afterwards, so the
 * plug-ins and the rest of the block are untouched. */
static unsigned int flush_denormals(void) {
#ifdef QUORVEL_HAVE_MXCSR
  const unsigned int mode = _mm_getcsr();
  _mm_setcsr(mode | 0x8040u); /* flush to zero (bit 15), denormals are zero (bit 6) */
  return mode;
#else
  return 0;
#endif
}

static void restore_float_mode(unsigned int mode) {
#ifdef QUORVEL_HAVE_MXCSR
  _mm_setcsr(mode);
#else
  (void)mode;
#endif
}

void quorvel_rnnoise_setup(void) {
  wasm_rt_init();
  Z_rnnoise_init_module();
}

static QuorvelRnnoise* make(int translated_kernels) {
  /* volatile: read after a longjmp */
  QuorvelRnnoise* volatile rnn = (QuorvelRnnoise*)calloc(1, sizeof(QuorvelRnnoise));
  if (rnn == NULL) return NULL;
  jmp_buf target;
  volatile int instantiated = 0;
  trap_target = &target;
  if (setjmp(target) == 0) {
    rnn->env.memory = &rnn->instance.w2c_c;
    rnn->env.translated_kernels = translated_kernels;
    Z_rnnoise_instantiate(&rnn->instance, &rnn->env);
    instantiated = 1;
    Z_rnnoiseZ_d(&rnn->instance); /* the module's constructors */
    rnn->state = Z_rnnoiseZ_f(&rnn->instance, 0);
    rnn->buffer = Z_rnnoiseZ_g(&rnn->instance, frame_bytes);
    const wasm_rt_memory_t* m = Z_rnnoiseZ_c(&rnn->instance);
    /* The bounds checks hold only for a memory that cannot grow. */
    if (m->pages != m->max_pages || rnn->state == 0 || rnn->buffer == 0 ||
        (uint64_t)rnn->buffer + frame_bytes > m->size)
      rnn->broken = 1;
  } else {
    rnn->broken = 1;
  }
  trap_target = NULL;
  if (rnn->broken) {
    if (instantiated) Z_rnnoise_free(&rnn->instance);
    free(rnn);
    return NULL;
  }
  return rnn;
}

QuorvelRnnoise* quorvel_rnnoise_new(void) { return make(0); }

QuorvelRnnoise* quorvel_rnnoise_new_translated(void) { return make(1); }

const unsigned char* quorvel_rnnoise_memory(const QuorvelRnnoise* rnn, size_t* bytes) {
  *bytes = rnn->instance.w2c_c.size;
  return rnn->instance.w2c_c.data;
}

void quorvel_rnnoise_delete(QuorvelRnnoise* rnn) {
  if (rnn == NULL) return;
  Z_rnnoise_free(&rnn->instance);
  free(rnn);
}

float quorvel_rnnoise_frame(QuorvelRnnoise* rnn, float* out, const float* in) {
  if (rnn->broken) return -1.0f;
  wasm_rt_memory_t* m = Z_rnnoiseZ_c(&rnn->instance);
  memcpy(m->data + rnn->buffer, in, frame_bytes);
  jmp_buf target;
  volatile float probability = -1.0f;
  const unsigned int mode = flush_denormals();
  trap_target = &target;
  if (setjmp(target) == 0) {
    probability = Z_rnnoiseZ_j(&rnn->instance, rnn->state, rnn->buffer, rnn->buffer);
  } else {
    rnn->broken = 1;
  }
  trap_target = NULL;
  restore_float_mode(mode);
  if (rnn->broken) return -1.0f;
  memcpy(out, m->data + rnn->buffer, frame_bytes);
  return probability;
}
