/* The module's busiest functions in plain C over its memory: RNNoise's recurrent layer (a gated
 * recurrent unit with 8-bit weights), about half of a frame's time as translated, the FFT and the
 * pitch search's cross-correlation, most of the rest, and the network's dense layers beside it.
 * Translated, every operand is a bounds-checked load, and a sum is a chain the compiler cannot
 * spread over vector lanes. Here the operands are checked once a call; the layer's and the
 * correlation's sums advance together, one term at a time, each still taking its terms in the
 * module's order; and every operation is the module's float operation (none contracted into a fused
 * multiply-add: see the build), so the results are the module's bit for bit. */
#include "rnnoise_kernels.h"

#include <stddef.h>
#include <string.h>

enum {
  /* The module's stack room for one step: its three gates' outputs for up to 128 neurons. */
  max_neurons = 128,
  scratch_bytes = 3 * max_neurons * 4,
  /* Inputs held on our own stack; the network's largest layer has 114. */
  max_inputs = 1024,
  /* A dense layer's outputs, held on our own stack; the network's largest has 24. */
  max_dense = 1024,
  /* The correlation's lags and length, held on our own stack; the pitch search's are a few
   * hundred. The translated function reads up to three samples past the last lag's. */
  max_lags = 1024,
  max_len = 4096,
  y_past_end = 3,
  /* Its stack room: the four sums of one group of lags, the last group's left there. */
  sums_bytes = 16,
};

/* The instance's memory where the plain C is to work on it; NULL where the translated code runs
 * instead: asked for the reference, or where the runtime keeps the memory's bytes reversed (a
 * big-endian machine). */
static wasm_rt_memory_t* plain_memory(Z_rnnoise_instance_t* instance) {
#if WABT_BIG_ENDIAN
  (void)instance;
  return NULL;
#else
  return instance->Z_a_instance->translated_kernels ? NULL : &instance->w2c_c;
#endif
}

/* [at, at + bytes) lies inside a memory of `size` bytes. */
static int inside(u64 at, u64 bytes, u64 size) {
  return at <= size && bytes <= size - at;
}

static int apart(u64 a, u64 a_bytes, u64 b, u64 b_bytes) {
  return a + a_bytes <= b || b + b_bytes <= a;
}

/* Every one of `n` spans {at, bytes} that is not empty lies inside the memory and apart from
 * [written, written + written_bytes), which the translated function writes while it still reads. */
static int spans_clear(const u64 (*spans)[2], size_t n, u64 size, u64 written, u64 written_bytes) {
  for (size_t k = 0; k < n; ++k) {
    if (spans[k][1] == 0) continue;
    if (!inside(spans[k][0], spans[k][1], size) ||
        !apart(spans[k][0], spans[k][1], written, written_bytes))
      return 0;
  }
  return 1;
}

/* A layer as the module describes it: the addresses of its bias and weights (8-bit, their scale
 * 1/256; a recurrent layer's input weights, then its recurrent weights), its inputs and neurons,
 * and its activation. */
typedef struct {
  u32 bias, weights, recurrent_weights;
  size_t inputs, neurons;
  u32 activation;
} layer_t;

/* Reads the layer described at `at` (with recurrent weights or without); 0 where the description
 * is not inside the memory or its neurons are none or more than `max_n`, or its inputs more than
 * this file holds. */
static int read_layer(const wasm_rt_memory_t* memory, u32 at, int recurrent, size_t max_n,
                      layer_t* layer) {
  const size_t count = recurrent ? 6 : 5;
  u32 f[6];
  if (!inside(at, 4 * count, memory->size)) return 0;
  memcpy(f, memory->data + at, 4 * count);
  const size_t n = count - 3; /* where the inputs are */
  const s32 inputs = (s32)f[n], neurons = (s32)f[n + 1];
  if (neurons <= 0 || (size_t)neurons > max_n || inputs > max_inputs) return 0;
  layer->bias = f[0];
  layer->weights = f[1];
  layer->recurrent_weights = recurrent ? f[2] : 0;
  layer->inputs = inputs > 0 ? (size_t)inputs : 0;
  layer->neurons = (size_t)neurons;
  layer->activation = f[n + 2];
  return 1;
}

/* sum[i] = bias[i], then + w[j * stride + i] * x[j] for each input j in turn. */
static void layer_sums(float* restrict sum, const s8* restrict bias, const s8* restrict w,
                       const float* restrict x, size_t inputs, size_t neurons, size_t stride) {
  for (size_t i = 0; i < neurons; ++i) sum[i] = (float)bias[i];
  for (size_t j = 0; j < inputs; ++j) {
    const float v = x[j];
    const s8* restrict wj = w + j * stride;
    for (size_t i = 0; i < neurons; ++i) sum[i] = (float)wj[i] * v + sum[i];
  }
}

/* Then the same over the state, each term multiplied by gate[j] as well where `gate` is given. */
static void recurrent_sums(float* restrict sum, const s8* restrict w, const float* restrict state,
                           const float* restrict gate, size_t neurons, size_t stride) {
  for (size_t j = 0; j < neurons; ++j) {
    const float s = state[j];
    const s8* restrict wj = w + j * stride;
    if (gate == NULL) {
      for (size_t i = 0; i < neurons; ++i) sum[i] = (float)wj[i] * s + sum[i];
    } else {
      const float g = gate[j];
      for (size_t i = 0; i < neurons; ++i) sum[i] = s * (float)wj[i] * g + sum[i];
    }
  }
}

/* One gate of the recurrent layer: its third of the weights, `part` thirds along. */
static void gate_sums(float* sum, const s8* bias, const s8* in_w, const float* x, size_t inputs,
                      const s8* rec_w, const float* state, const float* gate, size_t neurons,
                      size_t part) {
  const size_t at = part * neurons, stride = 3 * neurons;
  layer_sums(sum, bias + at, in_w + at, x, inputs, neurons, stride);
  recurrent_sums(sum, rec_w + at, state, gate, neurons, stride);
}

int quorvel_rnnoise_gru(Z_rnnoise_instance_t* instance, u32 layer, u32 state_at, u32 input_at) {
  wasm_rt_memory_t* memory = plain_memory(instance);
  if (memory == NULL) return 0;
  const u64 size = memory->size;
  u8* const data = memory->data;
  layer_t l;
  if (!read_layer(memory, layer, 1, max_neurons, &l)) return 0;
  const size_t inputs = l.inputs, neurons = l.neurons, stride = 3 * neurons;
  const u64 bias_at = l.bias, in_w_at = l.weights, rec_w_at = l.recurrent_weights;
  const u64 scratch_at = (u32)(instance->w2c___stack_pointer - (u32)scratch_bytes);
  const u64 spans[5][2] = {{bias_at, stride},
                           {in_w_at, (u64)inputs * stride},
                           {rec_w_at, (u64)neurons * stride},
                           {state_at, 4 * (u64)neurons},
                           {input_at, 4 * (u64)inputs}};
  if (!inside(scratch_at, scratch_bytes, size) ||
      !spans_clear(spans, 5, size, scratch_at, scratch_bytes))
    return 0;
  const s8* bias = (const s8*)(data + bias_at);
  const s8* in_w = (const s8*)(data + in_w_at);
  const s8* rec_w = (const s8*)(data + rec_w_at);
  float x[max_inputs], state[max_neurons];
  memcpy(x, data + input_at, 4 * inputs);
  memcpy(state, data + state_at, 4 * neurons);

  const float scale = 0.00390625f;
  float sum[max_neurons], update[max_neurons], reset[max_neurons], next[max_neurons];
  gate_sums(sum, bias, in_w, x, inputs, rec_w, state, NULL, neurons, 0);
  for (size_t i = 0; i < neurons; ++i)
    update[i] = quorvel_rnnoise_activation(instance, 1, sum[i] * scale);
  gate_sums(sum, bias, in_w, x, inputs, rec_w, state, NULL, neurons, 1);
  for (size_t i = 0; i < neurons; ++i)
    reset[i] = quorvel_rnnoise_activation(instance, 1, sum[i] * scale);
  gate_sums(sum, bias, in_w, x, inputs, rec_w, state, reset, neurons, 2);
  for (size_t i = 0; i < neurons; ++i) {
    const float candidate = quorvel_rnnoise_activation(instance, l.activation, sum[i] * scale);
    next[i] = update[i] * state[i] + candidate * (1.0f - update[i]);
  }
  /* The module leaves the gates in its stack room, and the new state in place of the old. */
  memcpy(data + scratch_at + 1024, update, 4 * neurons);
  memcpy(data + scratch_at + 512, reset, 4 * neurons);
  memcpy(data + scratch_at, next, 4 * neurons);
  memcpy(data + state_at, next, 4 * neurons);
  return 1;
}

int quorvel_rnnoise_dense(Z_rnnoise_instance_t* instance, u32 layer, u32 output_at, u32 input_at) {
  wasm_rt_memory_t* memory = plain_memory(instance);
  if (memory == NULL) return 0;
  const u64 size = memory->size;
  u8* const data = memory->data;
  layer_t l;
  if (!read_layer(memory, layer, 0, max_dense, &l)) return 0;
  const size_t inputs = l.inputs, neurons = l.neurons;
  const u64 out_bytes = 4 * (u64)neurons;
  const u64 spans[3][2] = {
      {l.bias, neurons}, {l.weights, (u64)inputs * neurons}, {input_at, 4 * (u64)inputs}};
  if (!inside(output_at, out_bytes, size) || !spans_clear(spans, 3, size, output_at, out_bytes))
    return 0;
  float x[max_inputs], sum[max_dense];
  memcpy(x, data + input_at, 4 * inputs);
  layer_sums(sum, (const s8*)(data + l.bias), (const s8*)(data + l.weights), x, inputs, neurons,
             neurons);
  for (size_t i = 0; i < neurons; ++i)
    sum[i] = quorvel_rnnoise_activation(instance, l.activation, sum[i] * 0.00390625f);
  memcpy(data + output_at, sum, out_bytes);
  return 1;
}

int quorvel_rnnoise_pitch_xcorr(Z_rnnoise_instance_t* instance, u32 x_at, u32 y_at, u32 xcorr_at,
                                u32 len_field, u32 lags_field) {
  wasm_rt_memory_t* memory = plain_memory(instance);
  if (memory == NULL) return 0;
  const s32 len_value = (s32)len_field, lags_value = (s32)lags_field;
  if (len_value <= 0 || len_value > max_len || lags_value <= 0 || lags_value > max_lags) return 0;
  const size_t len = (size_t)len_value, lags = (size_t)lags_value;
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
}

/* The FFT: the module's mixed-radix transform, its butterflies of radix 3, 4 and 5 as the module
 * has them, on the complex samples in place. Its one transform (960 points: radices 5, 3, 4, 4
 * and 4, the last over single samples) has no radix 2; a plan with one runs as translated. */
typedef struct {
  float r, i;
} cpx;

enum {
  max_factors = 8,
  max_fft = 8192,
  fft_state_bytes = 52, /* size, scale, shift, 16 factors, bit reversal, twiddles, arch */
  strides_bytes = 4 * max_factors,
};

static cpx cmul(cpx a, cpx b) {
  cpx m = {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r};
  return m;
}
static cpx cadd(cpx a, cpx b) {
  cpx m = {a.r + b.r, a.i + b.i};
  return m;
}
static cpx csub(cpx a, cpx b) {
  cpx m = {a.r - b.r, a.i - b.i};
  return m;
}

static void bfly4(cpx* out, size_t fstride, const cpx* tw, size_t m, size_t n, size_t mm) {
  if (m == 1) {
    cpx* f = out;
    for (size_t i = 0; i < n; ++i, f += 4) {
      const cpx s0 = csub(f[0], f[2]);
      f[0] = cadd(f[0], f[2]);
      cpx s1 = cadd(f[1], f[3]);
      f[2] = csub(f[0], s1);
      f[0] = cadd(f[0], s1);
      s1 = csub(f[1], f[3]);
      f[1].r = s0.r + s1.i;
      f[1].i = s0.i - s1.r;
      f[3].r = s0.r - s1.i;
      f[3].i = s0.i + s1.r;
    }
    return;
  }
  const size_t m2 = 2 * m, m3 = 3 * m;
  for (size_t i = 0; i < n; ++i) {
    cpx* f = out + i * mm;
    for (size_t j = 0; j < m; ++j, ++f) {
      const cpx s0 = cmul(f[m], tw[j * fstride]);
      const cpx s1 = cmul(f[m2], tw[j * fstride * 2]);
      const cpx s2 = cmul(f[m3], tw[j * fstride * 3]);
      const cpx s5 = csub(f[0], s1);
      f[0] = cadd(f[0], s1);
      const cpx s3 = cadd(s0, s2);
      const cpx s4 = csub(s0, s2);
      f[m2] = csub(f[0], s3);
      f[0] = cadd(f[0], s3);
      f[m].r = s5.r + s4.i;
      f[m].i = s5.i - s4.r;
      f[m3].r = s5.r - s4.i;
      f[m3].i = s5.i + s4.r;
    }
  }
}

static void bfly3(cpx* out, size_t fstride, const cpx* tw, size_t m, size_t n, size_t mm) {
  const size_t m2 = 2 * m;
  const cpx epi3 = tw[fstride * m];
  for (size_t i = 0; i < n; ++i) {
    cpx* f = out + i * mm;
    for (size_t k = 0; k < m; ++k, ++f) {
      const cpx s1 = cmul(f[m], tw[k * fstride]);
      const cpx s2 = cmul(f[m2], tw[k * fstride * 2]);
      const cpx s3 = cadd(s1, s2);
      cpx s0 = csub(s1, s2);
      f[m].r = f[0].r - s3.r * 0.5f;
      f[m].i = f[0].i - s3.i * 0.5f;
      s0.r *= epi3.i;
      s0.i *= epi3.i;
      f[0] = cadd(f[0], s3);
      f[m2].r = f[m].r + s0.i;
      f[m2].i = f[m].i - s0.r;
      f[m].r = f[m].r - s0.i;
      f[m].i = f[m].i + s0.r;
    }
  }
}

static void bfly5(cpx* out, size_t fstride, const cpx* tw, size_t m, size_t n, size_t mm) {
  const cpx ya = tw[fstride * m], yb = tw[fstride * 2 * m];
  for (size_t i = 0; i < n; ++i) {
    cpx* f0 = out + i * mm;
    cpx *f1 = f0 + m, *f2 = f0 + 2 * m, *f3 = f0 + 3 * m, *f4 = f0 + 4 * m;
    for (size_t u = 0; u < m; ++u, ++f0, ++f1, ++f2, ++f3, ++f4) {
      const cpx s0 = *f0;
      const cpx s1 = cmul(*f1, tw[u * fstride]);
      const cpx s2 = cmul(*f2, tw[2 * u * fstride]);
      const cpx s3 = cmul(*f3, tw[3 * u * fstride]);
      const cpx s4 = cmul(*f4, tw[4 * u * fstride]);
      const cpx s7 = cadd(s1, s4), s10 = csub(s1, s4), s8 = cadd(s2, s3), s9 = csub(s2, s3);
      f0->r = f0->r + (s7.r + s8.r);
      f0->i = f0->i + (s7.i + s8.i);
      cpx s5, s6, s11, s12;
      s5.r = s0.r + (s7.r * ya.r + s8.r * yb.r);
      s5.i = s0.i + (s7.i * ya.r + s8.i * yb.r);
      s6.r = s10.i * ya.i + s9.i * yb.i;
      s6.i = -(s10.r * ya.i + s9.r * yb.i);
      *f1 = csub(s5, s6);
      *f4 = cadd(s5, s6);
      s11.r = s0.r + (s7.r * yb.r + s8.r * ya.r);
      s11.i = s0.i + (s7.i * yb.r + s8.i * ya.r);
      s12.r = s9.i * ya.i - s10.i * yb.i;
      s12.i = s10.r * yb.i - s9.r * ya.i;
      *f2 = cadd(s11, s12);
      *f3 = csub(s11, s12);
    }
  }
}

/* The largest twiddle index a stage of radix p reads, with stride `fs` over m. */
static u64 last_twiddle(u32 p, u64 fs, u64 m) {
  const u64 spread = m > 0 ? (m - 1) * fs : 0;
  switch (p) {
    case 3:
      return fs * m > 2 * spread ? fs * m : 2 * spread;
    case 4:
      return m == 1 ? 0 : 3 * spread;
    case 5:
      return 2 * fs * m > 4 * spread ? 2 * fs * m : 4 * spread;
    default:
      return 0;
  }
}

/* One call of the module's FFT. It stays one long function on purpose: it keeps the module's
 * order of operations, stage by stage and butterfly by butterfly, so that its float results stay
 * the module's bit for bit; cut into helpers, that order would be harder to see and to keep. */
int quorvel_rnnoise_fft(Z_rnnoise_instance_t* instance, u32 state_at, u32 in_at, u32 out_at) {
  wasm_rt_memory_t* memory = plain_memory(instance);
  if (memory == NULL) return 0;
  const u64 size = memory->size;
  u8* const data = memory->data;
  if (!inside(state_at, fft_state_bytes, size)) return 0;
  s32 nfft_value, shift_value;
  float scale;
  s16 factors[2 * max_factors];
  u32 bitrev_at, twiddles_at;
  memcpy(&nfft_value, data + state_at, 4);
  memcpy(&scale, data + state_at + 4, 4);
  memcpy(&shift_value, data + state_at + 8, 4);
  memcpy(factors, data + state_at + 12, sizeof factors);
  memcpy(&bitrev_at, data + state_at + 44, 4);
  memcpy(&twiddles_at, data + state_at + 48, 4);
  if (nfft_value <= 0 || nfft_value > max_fft) return 0;
  const size_t nfft = (size_t)nfft_value;
  const size_t shift = shift_value > 0 ? (size_t)shift_value : 0;
  if (shift > 16) return 0;

  /* The stages, as the module reads them: radix and what follows, until that is 1; a plan that
   * does not multiply out to the size, or a butterfly not here, is left to the translated
   * transform. */
  u32 strides[max_factors + 1];
  strides[0] = 1;
  size_t stages = 0;
  u64 rest = nfft;
  u64 last_tw = 0;
  for (;;) {
    if (stages + 1 == max_factors) return 0; /* the module keeps 8 strides */
    const s32 p = factors[2 * stages], m = factors[2 * stages + 1];
    if (p < 3 || p > 5 || m < 1 || rest % (u64)p != 0 || rest / (u64)p != (u64)m) return 0;
    const u64 fs = (u64)strides[stages] << shift;
    const u64 t = last_twiddle((u32)p, fs, (u64)m);
    if (t > last_tw) last_tw = t;
    strides[stages + 1] = strides[stages] * (u32)p;
    rest = (u64)m;
    ++stages;
    if (m == 1) break;
  }
  const u64 data_bytes = 8 * (u64)nfft;
  const u64 strides_at = (u32)(instance->w2c___stack_pointer - (u32)strides_bytes);
  if (!inside(in_at, data_bytes, size) || !inside(out_at, data_bytes, size) ||
      !inside(bitrev_at, 2 * (u64)nfft, size) || !inside(twiddles_at, 8 * (last_tw + 1), size) ||
      !inside(strides_at, strides_bytes, size))
    return 0;
  if (!apart(out_at, data_bytes, in_at, data_bytes) ||
      !apart(out_at, data_bytes, bitrev_at, 2 * (u64)nfft) ||
      !apart(out_at, data_bytes, twiddles_at, 8 * (last_tw + 1)) ||
      !apart(out_at, data_bytes, strides_at, strides_bytes) ||
      !apart(strides_at, strides_bytes, in_at, data_bytes) ||
      !apart(strides_at, strides_bytes, bitrev_at, 2 * (u64)nfft) ||
      !apart(strides_at, strides_bytes, twiddles_at, 8 * (last_tw + 1)))
    return 0;
  if (((in_at | out_at | twiddles_at) & 3u) != 0 || (bitrev_at & 1u) != 0) return 0;
  const s16* bitrev = (const s16*)(data + bitrev_at);
  for (size_t i = 0; i < nfft; ++i)
    if (bitrev[i] < 0 || (size_t)bitrev[i] >= nfft) return 0;

  const cpx* in = (const cpx*)(data + in_at);
  cpx* out = (cpx*)(data + out_at);
  const cpx* tw = (const cpx*)(data + twiddles_at);
  for (size_t i = 0; i < nfft; ++i) {
    const cpx x = in[i];
    out[bitrev[i]].i = scale * x.i;
    out[bitrev[i]].r = scale * x.r;
  }
  size_t m = (size_t)factors[2 * stages - 1];
  for (size_t k = stages; k-- > 0;) {
    const size_t m2 = k != 0 ? (size_t)factors[2 * k - 1] : 1;
    const size_t fs = (size_t)strides[k] << shift;
    switch (factors[2 * k]) {
      case 3:
        bfly3(out, fs, tw, m, strides[k], m2);
        break;
      case 4:
        bfly4(out, fs, tw, m, strides[k], m2);
        break;
      case 5:
        bfly5(out, fs, tw, m, strides[k], m2);
        break;
    }
    m = m2;
  }
  /* The module leaves the stages' strides in its stack room. */
  memcpy(data + strides_at, strides, 4 * (stages + 1));
  return 1;
}
