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

# How many times PIECE stands in TEXT, in OUT_VAR.
function(count_of out_var text piece)
  string(REPLACE "${piece}" "" without "${text}")
  string(LENGTH "${text}" before)
  string(LENGTH "${without}" after)
  string(LENGTH "${piece}" one)
  math(EXPR n "(${before} - ${after}) / ${one}")
  set(${out_var} ${n} PARENT_SCOPE)
endfunction()

set(forced_read "wasm_asm(\"\" ::\"r\"(result));")
count_of(removed "${code}" "${forced_read}")
# One in the little-endian and one in the big-endian definition of the loads.
if(NOT removed EQUAL 2)
  message(FATAL_ERROR "wasm2c's loads are not as this build expects (${removed} forced reads "
                      "found, 2 expected): look at the loads in ${OUT} before building on it")
endif()
string(REPLACE "${forced_read}" "/* bounds checked: no forced read */" code "${code}")

set(allocate_re "wasm_rt_allocate_memory\\((&instance->w2c_[A-Za-z0-9_]+), ([0-9]+), ([0-9]+)\\);")
count_of(memories "${code}" "wasm_rt_allocate_memory(")
string(REGEX MATCH "${allocate_re}" allocation "${code}")
if(NOT memories EQUAL 1 OR allocation STREQUAL "")
  message(FATAL_ERROR "wasm2c's memory is not as this build expects (${memories} allocations, one "
                      "with a first and a largest size expected): look at ${OUT}")
endif()
set(memory_pages ${CMAKE_MATCH_2})
string(REPLACE "${allocation}"
               "wasm_rt_allocate_memory(${CMAKE_MATCH_1}, ${memory_pages}, ${memory_pages});"
               code "${code}")
set(size_check "#define MEMCHECK(mem, a, t) RANGE_CHECK(mem, a, sizeof(t))")
count_of(checks "${code}" "${size_check}")
if(NOT checks EQUAL 1)
  message(FATAL_ERROR "wasm2c's bounds check is not as this build expects (${checks} found, 1 "
                      "expected): look at ${OUT}")
endif()
string(REPLACE "${size_check}" "/* the memory never grows: its size is a constant */
#define QUORVEL_MEMORY_BYTES ((uint64_t)${memory_pages} * 65536u)
#define MEMCHECK(mem, a, t) \\
  if (UNLIKELY((a) + (uint64_t)sizeof(t) > QUORVEL_MEMORY_BYTES)) TRAP(OOB);" code "${code}")
# The recurrent layer runs in plain C (rnnoise_layers.c) where its operands lie where they
# should; the translated layer stays for everything else, and as the reference.
set(gru_parameters "(Z_rnnoise_instance_t* instance, u32 w2c_p0, u32 w2c_p1, u32 w2c_p2) {")
set(gru_definition "static void w2c_compute_gru${gru_parameters}")
count_of(grus "${code}" "${gru_definition}")
set(activations 0)
foreach(f "static f32 w2c_sigmoid_approx(Z_rnnoise_instance_t*, f32);"
          "static f32 w2c_tansig_approx(Z_rnnoise_instance_t*, f32);"
          "static f32 w2c_relu(Z_rnnoise_instance_t*, f32);")
  count_of(n "${code}" "${f}")
  math(EXPR activations "${activations} + ${n}")
endforeach()
if(NOT grus EQUAL 1 OR NOT activations EQUAL 3)
  message(FATAL_ERROR "wasm2c's recurrent layer or activations are not as this build expects "
                      "(${grus} layers, ${activations} activations found; 1 and 3 expected): look "
                      "at ${OUT}")
endif()
string(REPLACE "${gru_definition}" "static void w2c_compute_gru_translated${gru_parameters}"
               code "${code}")
string(APPEND code "
#include \"rnnoise_layers.h\"

static void w2c_compute_gru(Z_rnnoise_instance_t* instance, u32 layer, u32 state, u32 input) {
  if (!quorvel_rnnoise_gru(instance, layer, state, input))
    w2c_compute_gru_translated(instance, layer, state, input);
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
