/* The module's busiest functions in plain C over its memory: RNNoise's recurrent layer (a gated
 * recurrent unit with 8-bit weights), about half of a frame's time as translated, and the pitch
 * search's cross-correlation. Translated, every operand is a bounds-checked load and each sum is
 * a chain the compiler cannot spread over vector lanes. Here the operands are checked once a
 * call, and many sums advance together, one term at a time: each sum still takes its terms in
 * the module's order with the same float operations (no contraction into fused multiply-adds:
 * see the build), so the results are the module's bit for bit. */
#include "rnnoise_kernels.h"

#include <stddef.h>
#include <string.h>

enum {
  /* The module's stack room for one step: its three gates' outputs for up to 128 neurons. */
  max_neurons = 128,
  scratch_bytes = 3 * max_neurons * 4,
  /* Inputs held on our own stack; the network's largest layer has 114. */
  max_inputs = 1024,
  layer_bytes = 24,
  /* The correlation's lags and length, held on our own stack; the pitch search's are a few
   * hundred. The translated function reads up to three samples past the last lag's. */
  max_lags = 1024,
  max_len = 4096,
  y_past_end = 3,
  /* Its stack room: the four sums of one group of lags, the last group's left there. */
  sums_bytes = 16,
};

/* [at, at + bytes) lies inside a memory of `size` bytes. */
static int inside(u64 at, u64 bytes, u64 size) {
  return at <= size && bytes <= size - at;
}

static int apart(u64 a, u64 a_bytes, u64 b, u64 b_bytes) {
  return a + a_bytes <= b || b + b_bytes <= a;
}

/* sum[i] = bias[i], then + w[j * stride + i] * x[j] for each input j in turn, then (if `state`)
 * the same over the state, each term first multiplied by gate[j] where `gate` is given. */
static void gate_sums(float* restrict sum, const s8* restrict bias, const s8* restrict in_w,
                      const float* restrict x, size_t inputs, const s8* restrict rec_w,
                      const float* restrict state, const float* restrict gate, size_t neurons,
                      size_t stride) {
  for (size_t i = 0; i < neurons; ++i) sum[i] = (float)bias[i];
  for (size_t j = 0; j < inputs; ++j) {
    const float v = x[j];
    const s8* restrict w = in_w + j * stride;
    for (size_t i = 0; i < neurons; ++i) sum[i] = (float)w[i] * v + sum[i];
  }
  for (size_t j = 0; j < neurons; ++j) {
    const float s = state[j];
    const s8* restrict w = rec_w + j * stride;
    if (gate == NULL) {
      for (size_t i = 0; i < neurons; ++i) sum[i] = (float)w[i] * s + sum[i];
    } else {
      const float g = gate[j];
      for (size_t i = 0; i < neurons; ++i) sum[i] = s * (float)w[i] * g + sum[i];
    }
  }
}

int quorvel_rnnoise_gru(Z_rnnoise_instance_t* instance, u32 layer, u32 state_at, u32 input_at) {
#if WABT_BIG_ENDIAN
  /* The memory's bytes are kept reversed there; the translated code reads them. */
  (void)instance, (void)layer, (void)state_at, (void)input_at;
  return 0;
#else
  if (instance->Z_a_instance->translated_kernels) return 0;
  wasm_rt_memory_t* memory = &instance->w2c_c;
  const u64 size = memory->size;
  u8* const data = memory->data;
  if (!inside(layer, layer_bytes, size)) return 0;
  /* bias, input weights, recurrent weights (8-bit, their scale 1/256), inputs, neurons, the
   * activation of the candidate state */
  u32 fields[6];
  memcpy(fields, data + layer, sizeof fields);
  const s32 inputs_field = (s32)fields[3], neurons_field = (s32)fields[4];
  if (neurons_field <= 0 || neurons_field > max_neurons || inputs_field > max_inputs) return 0;
  const size_t neurons = (size_t)neurons_field;
  const size_t inputs = inputs_field > 0 ? (size_t)inputs_field : 0;
  const size_t stride = 3 * neurons;
  const u64 bias_at = fields[0], in_w_at = fields[1], rec_w_at = fields[2];
  const u64 scratch_at = (u32)(instance->w2c___stack_pointer - (u32)scratch_bytes);
  const u64 spans[5][2] = {{bias_at, stride},
                           {in_w_at, (u64)inputs * stride},
                           {rec_w_at, (u64)neurons * stride},
                           {state_at, 4 * (u64)neurons},
                           {input_at, 4 * (u64)inputs}};
  if (!inside(scratch_at, scratch_bytes, size)) return 0;
  for (size_t k = 0; k < 5; ++k) {
    if (spans[k][1] == 0) continue;
    if (!inside(spans[k][0], spans[k][1], size) ||
        !apart(spans[k][0], spans[k][1], scratch_at, scratch_bytes))
      return 0;
  }
  const s8* bias = (const s8*)(data + bias_at);
  const s8* in_w = (const s8*)(data + in_w_at);
  const s8* rec_w = (const s8*)(data + rec_w_at);
  float x[max_inputs], state[max_neurons];
  memcpy(x, data + input_at, 4 * inputs);
  memcpy(state, data + state_at, 4 * neurons);

  const float scale = 0.00390625f;
  float sum[max_neurons], update[max_neurons], reset[max_neurons], next[max_neurons];
  gate_sums(sum, bias, in_w, x, inputs, rec_w, state, NULL, neurons, stride);
  for (size_t i = 0; i < neurons; ++i)
    update[i] = quorvel_rnnoise_activation(instance, 1, sum[i] * scale);
  gate_sums(sum, bias + neurons, in_w + neurons, x, inputs, rec_w + neurons, state, NULL, neurons,
            stride);
  for (size_t i = 0; i < neurons; ++i)
    reset[i] = quorvel_rnnoise_activation(instance, 1, sum[i] * scale);
  gate_sums(sum, bias + 2 * neurons, in_w + 2 * neurons, x, inputs, rec_w + 2 * neurons, state,
            reset, neurons, stride);
  const u32 activation = fields[5];
  for (size_t i = 0; i < neurons; ++i) {
    const float candidate = quorvel_rnnoise_activation(instance, activation, sum[i] * scale);
    next[i] = update[i] * state[i] + candidate * (1.0f - update[i]);
  }
  /* The module leaves the gates in its stack room, and the new state in place of the old. */
  memcpy(data + scratch_at + 1024, update, 4 * neurons);
  memcpy(data + scratch_at + 512, reset, 4 * neurons);
  memcpy(data + scratch_at, next, 4 * neurons);
  memcpy(data + state_at, next, 4 * neurons);
  return 1;
#endif
}

int quorvel_rnnoise_pitch_xcorr(Z_rnnoise_instance_t* instance, u32 x_at, u32 y_at, u32 xcorr_at,
                                u32 len_field, u32 lags_field) {
#if WABT_BIG_ENDIAN
  (void)instance, (void)x_at, (void)y_at, (void)xcorr_at, (void)len_field, (void)lags_field;
  return 0;
#else
  if (instance->Z_a_instance->translated_kernels) return 0;
  const s32 len_value = (s32)len_field, lags_value = (s32)lags_field;
  if (len_value <= 0 || len_value > max_len || lags_value <= 0 || lags_value > max_lags) return 0;
  const size_t len = (size_t)len_value, lags = (size_t)lags_value;
  wasm_rt_memory_t* memory = &instance->w2c_c;
  const u64 size = memory->size;
  u8* const data = memory->data;
  const u64 sums_at = (u32)(instance->w2c___stack_pointer - (u32)sums_bytes);
  const u64 x_bytes = 4 * (u64)len, y_bytes = 4 * ((u64)lags + len + y_past_end);
  const u64 xcorr_bytes = 4 * (u64)lags;
  if (!inside(x_at, x_bytes, size) || !inside(y_at, y_bytes, size) ||
      !inside(xcorr_at, xcorr_bytes, size) || !inside(sums_at, sums_bytes, size))
    return 0;
  /* The translated function writes each group's sums while it still reads: apart, or as it. */
  if (!apart(xcorr_at, xcorr_bytes, x_at, x_bytes) ||
      !apart(xcorr_at, xcorr_bytes, y_at, y_bytes) ||
      !apart(xcorr_at, xcorr_bytes, sums_at, sums_bytes) ||
      !apart(sums_at, sums_bytes, x_at, x_bytes) || !apart(sums_at, sums_bytes, y_at, y_bytes))
    return 0;
  if (((x_at | y_at) & 3u) != 0) return 0; /* read in place, as floats */
  const float* restrict x = (const float*)(data + x_at);
  const float* restrict y = (const float*)(data + y_at);
  float sum[max_lags];
  for (size_t i = 0; i < lags; ++i) sum[i] = 0.0f;
  for (size_t j = 0; j < len; ++j) {
    const float v = x[j];
    const float* restrict shifted = y + j;
    for (size_t i = 0; i < lags; ++i) sum[i] = v * shifted[i] + sum[i];
  }
  memcpy(data + xcorr_at, sum, 4 * lags);
  const size_t groups = lags / 4;
  if (groups > 0) memcpy(data + sums_at, sum + 4 * (groups - 1), sums_bytes);
  return 1;
#endif
}
