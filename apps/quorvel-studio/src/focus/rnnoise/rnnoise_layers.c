/* RNNoise's recurrent layer (a gated recurrent unit with 8-bit weights) in plain C, over the
 * module's memory. It is most of a frame's work: translated, every weight is a bounds-checked
 * byte load and one neuron's sum is a chain the compiler cannot spread over vector lanes. Here
 * the operands are checked once, and the sums of all neurons advance together, one input at a
 * time: each neuron's sum still takes its terms in the module's order, with the same float
 * operations (no contraction into fused multiply-adds: see the build), so the results are the
 * module's bit for bit. */
#include "rnnoise_layers.h"

#include <stddef.h>
#include <string.h>

enum {
  /* The module's stack room for one step: its three gates' outputs for up to 128 neurons. */
  max_neurons = 128,
  scratch_bytes = 3 * max_neurons * 4,
  /* Inputs held on our own stack; the network's largest layer has 114. */
  max_inputs = 1024,
  layer_bytes = 24,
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
  if (instance->Z_a_instance->translated_layers) return 0;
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
