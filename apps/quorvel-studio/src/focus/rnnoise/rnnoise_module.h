/* RNNoise as our build has it: its WebAssembly module translated to C by wasm2c, one module
 * instance per suppressor state (the module's globals and heap live in the instance). */
#ifndef QUORVEL_RNNOISE_MODULE_H
#define QUORVEL_RNNOISE_MODULE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QuorvelRnnoise QuorvelRnnoise;

/* The module's function types; once per process, before the first quorvel_rnnoise_new. */
void quorvel_rnnoise_setup(void);

/* A fresh instance with its RNNoise state and a frame buffer in its heap; NULL when it could not
 * be made. Allocates (the instance's linear memory). */
QuorvelRnnoise* quorvel_rnnoise_new(void);
/* The same with the network's recurrent layers run as translated: the reference that the plain C
 * layers of quorvel_rnnoise_new must match bit for bit. */
QuorvelRnnoise* quorvel_rnnoise_new_translated(void);
void quorvel_rnnoise_delete(QuorvelRnnoise* rnn);

/* The instance's whole memory (its state, heap and stack), `*bytes` long: two instances that have
 * been given the same frames hold the same bytes. */
const unsigned char* quorvel_rnnoise_memory(const QuorvelRnnoise* rnn, size_t* bytes);

/* One 480-sample frame at 48 kHz in 16-bit scale: `in` denoised into `out` (the two may be the
 * same buffer). Returns the speech probability 0..1, or -1 when the module trapped, after which
 * the instance refuses every further frame. No allocation. */
float quorvel_rnnoise_frame(QuorvelRnnoise* rnn, float* out, const float* in);

#ifdef __cplusplus
}
#endif

#endif
