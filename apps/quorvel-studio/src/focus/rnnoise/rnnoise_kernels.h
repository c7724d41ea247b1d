/* What the translated module shares with our C beside it: the host's side of an instance, and the
 * module's busiest functions in plain C over the instance's memory (rnnoise_kernels.c): the
 * network's recurrent and dense layers, the pitch search's cross-correlation and the FFT. */
#ifndef QUORVEL_RNNOISE_KERNELS_H
#define QUORVEL_RNNOISE_KERNELS_H

#include "rnnoise.h"

/* What the module's imports reach: the instance's own memory. `translated_kernels`: the functions
 * below run as translated, the reference the plain C is held to. */
struct Z_a_instance_t {
  wasm_rt_memory_t* memory;
  int translated_kernels;
};

/* One step of the recurrent layer at `layer` (its description in the module's memory) on the
 * state at `state` with the input at `input`, exactly as the module computes it, float for float.
 * Returns 0, having changed nothing, where the translated layer is to run instead: asked for the
 * reference, a layer larger than the module's own room for it, or an operand that does not lie
 * wholly inside the memory or overlaps the module's stack room for the step (the translated code
 * then traps or does what the module does). */
int quorvel_rnnoise_gru(Z_rnnoise_instance_t* instance, u32 layer, u32 state, u32 input);

/* The dense layer at `layer` on the input at `input` into `output`, exactly as the module
 * computes it; 0, having changed nothing, where the translated layer is to run instead (as for the
 * recurrent layer). */
int quorvel_rnnoise_dense(Z_rnnoise_instance_t* instance, u32 layer, u32 output, u32 input);

/* The cross-correlation of the `len` samples at `x` with those at `y` shifted by each lag below
 * `max_pitch`, into `xcorr`, exactly as the module computes it; 0, having changed nothing, where
 * the translated function is to run instead (as for the layer). */
int quorvel_rnnoise_pitch_xcorr(Z_rnnoise_instance_t* instance, u32 x, u32 y, u32 xcorr, u32 len,
                                u32 max_pitch);

/* The forward FFT with the state at `state` of the complex samples at `in` into `out`, exactly
 * as the module computes it; 0, having changed nothing, where the translated function is to run
 * instead (as for the layer). */
int quorvel_rnnoise_fft(Z_rnnoise_instance_t* instance, u32 state, u32 in, u32 out);

/* The module's activation functions: 0 its tanh, 1 its sigmoid, any other its ReLU (defined with
 * the translated code). */
f32 quorvel_rnnoise_activation(Z_rnnoise_instance_t* instance, u32 kind, f32 x);

#endif
