# Translates RNNoise's WebAssembly build (WASM) to C with wasm2c (WASM2C) as OUT (and its header).
#
# wasm2c follows every load from the module's memory with an empty assembly statement that takes
# the loaded value as an input. It is there for builds that let guard pages stand in for bounds
# checks: a load whose value is never used must still be made, so that an access out of range still
# faults. This build checks every access before it is made (WASM_RT_MEMCHECK_SIGNAL_HANDLER=0), so
# an access out of range traps whether the load is kept or not, and the statement only cost time: it
# moved every loaded float into a general register. It is taken out here; the translation fails if
# wasm2c's output no longer has it where expected, and the translated code does not compile where
# the bounds checks are left to guard pages.
#
# The module's one memory keeps the size it is created with: its largest size is set to its first,
# so it can never grow (RNNoise's one state and buffer per instance take a small part of it; a
# request for more fails as an allocation the module answers with no state). The bounds check of
# every load and store then compares the address with that size as a constant instead of reading
# the memory's current size after every store (a store through the memory's bytes may, as far as
# the compiler knows, have changed it): about a sixth fewer instructions a frame.
execute_process(COMMAND "${WASM2C}" "${WASM}" --module-name=rnnoise -o "${OUT}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "wasm2c failed on ${WASM}: ${status}")
endif()
file(READ "${OUT}" code)

# Stops the build unless PIECE stands EXPECTED times in the translation: WHAT is then not what
# this build was made for.
function(expect_count piece expected what)
  string(REPLACE "${piece}" "" without "${code}")
  string(LENGTH "${code}" before)
  string(LENGTH "${without}" after)
  string(LENGTH "${piece}" one)
  math(EXPR n "(${before} - ${after}) / ${one}")
  if(NOT n EQUAL expected)
    message(FATAL_ERROR "wasm2c's ${what} not as this build expects (${n} found, ${expected} "
                        "expected): look at ${OUT} before building on it")
  endif()
endfunction()

set(forced_read "wasm_asm(\"\" ::\"r\"(result));")
# One in the little-endian and one in the big-endian definition of the loads.
expect_count("${forced_read}" 2 "loads are")
string(REPLACE "${forced_read}" "/* bounds checked: no forced read */" code "${code}")

set(allocate_re "wasm_rt_allocate_memory\\((&instance->w2c_[A-Za-z0-9_]+), ([0-9]+), ([0-9]+)\\);")
expect_count("wasm_rt_allocate_memory(" 1 "memories are")
string(REGEX MATCH "${allocate_re}" allocation "${code}")
if(allocation STREQUAL "")
  message(FATAL_ERROR "wasm2c's memory is not as this build expects (one with a first and a "
                      "largest size): look at ${OUT}")
endif()
set(memory_pages ${CMAKE_MATCH_2})
string(REPLACE "${allocation}"
               "wasm_rt_allocate_memory(${CMAKE_MATCH_1}, ${memory_pages}, ${memory_pages});"
               code "${code}")
set(size_check "#define MEMCHECK(mem, a, t) RANGE_CHECK(mem, a, sizeof(t))")
expect_count("${size_check}" 1 "bounds check is")
string(REPLACE "${size_check}" "/* the memory never grows: its size is a constant */
#define QUORVEL_MEMORY_BYTES ((uint64_t)${memory_pages} * 65536u)
#define MEMCHECK(mem, a, t) \\
  if (UNLIKELY((a) + (uint64_t)sizeof(t) > QUORVEL_MEMORY_BYTES)) TRAP(OOB);" code "${code}")
# The module's busiest functions, the recurrent and dense layers, the pitch search's
# cross-correlation and the FFT, run in plain C (rnnoise_kernels.c) where their operands lie where they should; the translated
# functions stay for everything else, and as the reference.
foreach(f "compute_gru|u32 w2c_p0, u32 w2c_p1, u32 w2c_p2"
          "compute_dense|u32 w2c_p0, u32 w2c_p1, u32 w2c_p2"
          "celt_pitch_xcorr|u32 w2c_p0, u32 w2c_p1, u32 w2c_p2, u32 w2c_p3, u32 w2c_p4"
          "opus_fft_c|u32 w2c_p0, u32 w2c_p1, u32 w2c_p2")
  string(REPLACE "|" ";" f "${f}")
  list(GET f 0 name)
  list(GET f 1 parameters)
  set(definition "static void w2c_${name}(Z_rnnoise_instance_t* instance, ${parameters}) {")
  expect_count("${definition}" 1 "${name} is")
  string(REPLACE "w2c_${name}(" "w2c_${name}_translated(" translated "${definition}")
  string(REPLACE "${definition}" "${translated}" code "${code}")
endforeach()
foreach(f sigmoid_approx tansig_approx relu)
  expect_count("static f32 w2c_${f}(Z_rnnoise_instance_t*, f32);" 1 "${f} is")
endforeach()
string(APPEND code "
#include \"rnnoise_kernels.h\"

static void w2c_compute_gru(Z_rnnoise_instance_t* instance, u32 layer, u32 state, u32 input) {
  if (!quorvel_rnnoise_gru(instance, layer, state, input))
    w2c_compute_gru_translated(instance, layer, state, input);
}

static void w2c_compute_dense(Z_rnnoise_instance_t* instance, u32 layer, u32 output, u32 input) {
  if (!quorvel_rnnoise_dense(instance, layer, output, input))
    w2c_compute_dense_translated(instance, layer, output, input);
}

static void w2c_celt_pitch_xcorr(Z_rnnoise_instance_t* instance, u32 x, u32 y, u32 xcorr,
                                 u32 len, u32 max_pitch) {
  if (!quorvel_rnnoise_pitch_xcorr(instance, x, y, xcorr, len, max_pitch))
    w2c_celt_pitch_xcorr_translated(instance, x, y, xcorr, len, max_pitch);
}

static void w2c_opus_fft_c(Z_rnnoise_instance_t* instance, u32 state, u32 in, u32 out) {
  if (!quorvel_rnnoise_fft(instance, state, in, out))
    w2c_opus_fft_c_translated(instance, state, in, out);
}

f32 quorvel_rnnoise_activation(Z_rnnoise_instance_t* instance, u32 kind, f32 x) {
  switch (kind) {
    case 0: return w2c_tansig_approx(instance, x);
    case 1: return w2c_sigmoid_approx(instance, x);
    default: return w2c_relu(instance, x);
  }
}
")
string(APPEND code "
#if WASM_RT_MEMCHECK_SIGNAL_HANDLER
#error \"the loads keep no forced read: every access must be bounds-checked\"
#endif
")
file(WRITE "${OUT}" "${code}")
