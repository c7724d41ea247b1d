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
execute_process(COMMAND "${WASM2C}" "${WASM}" --module-name=rnnoise -o "${OUT}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "wasm2c failed on ${WASM}: ${status}")
endif()
file(READ "${OUT}" code)
set(forced_read "wasm_asm(\"\" ::\"r\"(result));")
string(REPLACE "${forced_read}" "" without "${code}")
string(LENGTH "${code}" before)
string(LENGTH "${without}" after)
string(LENGTH "${forced_read}" one)
math(EXPR removed "(${before} - ${after}) / ${one}")
# One in the little-endian and one in the big-endian definition of the loads.
if(NOT removed EQUAL 2)
  message(FATAL_ERROR "wasm2c's loads are not as this build expects (${removed} forced reads "
                      "found, 2 expected): look at the loads in ${OUT} before building on it")
endif()
string(REPLACE "${forced_read}" "/* bounds checked: no forced read */" code "${code}")
string(APPEND code "
#if WASM_RT_MEMCHECK_SIGNAL_HANDLER
#error \"the loads keep no forced read: every access must be bounds-checked\"
#endif
")
file(WRITE "${OUT}" "${code}")
