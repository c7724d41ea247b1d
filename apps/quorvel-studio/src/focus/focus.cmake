# The noise-suppression stage of the voice hook: RNNoise, the ONNX runtime's C header (the
# library itself is loaded at run time), the model bundle reader and the optional built-in model.
set(QUORVEL_DEPS_DIR "" CACHE PATH "Folder of the dependencies scripts/setup unpacks or builds")
if(NOT QUORVEL_DEPS_DIR)
  if(DEFINED ENV{QUORVEL_DEPS_DIR})
    set(QUORVEL_DEPS_DIR $ENV{QUORVEL_DEPS_DIR})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(QUORVEL_DEPS_DIR $ENV{XDG_CACHE_HOME}/quorvel)
  else()
    set(QUORVEL_DEPS_DIR $ENV{HOME}/.cache/quorvel)
  endif()
endif()
set(QUORVEL_ORT_DIR ${QUORVEL_DEPS_DIR}/onnxruntime-0.4.9)
if(NOT EXISTS ${QUORVEL_ORT_DIR}/include/onnxruntime_c_api.h)
  message(FATAL_ERROR "ONNX Runtime headers not found in ${QUORVEL_ORT_DIR}: run scripts/setup")
endif()
target_include_directories(quorvel-studio-parts SYSTEM PRIVATE ${QUORVEL_ORT_DIR}/include)

# RNNoise: its WebAssembly build (npm, unpacked by scripts/setup) translated to C by wabt's wasm2c
# at build time, and built with wasm2c's runtime into a library of its own. Bounds checks stand in
# for guard pages (no signal handlers in the program), and the call-depth counter, one for all
# threads, is left out (the module does not recurse).
set(QUORVEL_RNNOISE_WASM ${QUORVEL_DEPS_DIR}/rnnoise-wasm-0.2.1/rnnoise.wasm)
if(NOT EXISTS ${QUORVEL_RNNOISE_WASM})
  message(FATAL_ERROR "RNNoise not found in ${QUORVEL_RNNOISE_WASM}: run scripts/setup")
endif()
find_program(QUORVEL_WASM2C wasm2c REQUIRED)
set(wabt_runtime /usr/share/wabt/wasm2c)
set(rnn_gen ${CMAKE_CURRENT_BINARY_DIR}/generated/rnnoise)
# The runtime's headers are copied beside the generated code, so that the Windows build never
# looks into /usr/include.
foreach(f ${wabt_runtime}/wasm-rt-impl.c ${wabt_runtime}/wasm-rt-impl.h /usr/include/wasm-rt.h)
  get_filename_component(n ${f} NAME)
  configure_file(${f} ${rnn_gen}/${n} COPYONLY)
endforeach()
set(rnn_src ${CMAKE_CURRENT_SOURCE_DIR}/src/focus/rnnoise)
add_custom_command(
  OUTPUT ${rnn_gen}/rnnoise.c ${rnn_gen}/rnnoise.h
  COMMAND ${CMAKE_COMMAND} -DWASM2C=${QUORVEL_WASM2C} -DWASM=${QUORVEL_RNNOISE_WASM}
          -DOUT=${rnn_gen}/rnnoise.c -P ${rnn_src}/translate.cmake
  DEPENDS ${QUORVEL_RNNOISE_WASM} ${rnn_src}/translate.cmake
  COMMENT "Translating RNNoise to C"
  VERBATIM)
add_library(quorvel-rnnoise STATIC ${rnn_gen}/rnnoise.c ${rnn_src}/rnnoise_runtime.c
                                   ${rnn_src}/rnnoise_module.c ${rnn_src}/rnnoise_kernels.c)
target_include_directories(quorvel-rnnoise PRIVATE ${rnn_gen} ${rnn_src})
add_dependencies(quorvel-rnnoise quorvel-studio-layer-check)  # its sources are the application's
target_compile_definitions(quorvel-rnnoise PRIVATE WASM_RT_MEMCHECK_SIGNAL_HANDLER=0
                                                   WASM_RT_USE_STACK_DEPTH_COUNT=0)
# Optimised in every configuration: the translated code is far too slow for audio without it (-O3
# makes a frame about a twentieth fewer instructions than -O2, the same results).
# No multiply and add fused into one rounding: the plain C layers must round as the module does.
target_compile_options(quorvel-rnnoise PRIVATE -O3 -ffp-contract=off)
# The translated code and the runtime are not ours to clean up; our host side is held to our rules.
set_source_files_properties(${rnn_gen}/rnnoise.c ${rnn_src}/rnnoise_runtime.c
                            PROPERTIES COMPILE_OPTIONS -w)
set_source_files_properties(
  ${rnn_src}/rnnoise_module.c ${rnn_src}/rnnoise_kernels.c
  PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra;-Wpedantic;$<$<BOOL:${QUORVEL_WERROR}>:-Werror>")
if(WIN32)
  # MinGW has no <alloca.h>; its alloca lives in <malloc.h>.
  file(WRITE ${rnn_gen}/mingw/alloca.h "#pragma once\n#include <malloc.h>\n")
  target_include_directories(quorvel-rnnoise PRIVATE ${rnn_gen}/mingw)
endif()
target_link_libraries(quorvel-studio-parts PRIVATE quorvel-rnnoise)

if(WIN32)
  find_package(ZLIB REQUIRED)
  target_link_libraries(quorvel-studio-parts PRIVATE ZLIB::ZLIB avrt)
  set(QUORVEL_ORT_LIBRARY ${QUORVEL_ORT_DIR}/windows/onnxruntime.dll)
else()
  pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
  target_link_libraries(quorvel-studio-parts PRIVATE PkgConfig::LIBARCHIVE ${CMAKE_DL_LIBS})
  set(QUORVEL_ORT_LIBRARY ${QUORVEL_ORT_DIR}/linux/libonnxruntime.so)
endif()

# A model bundle is built in only when the build names one.
set(QUORVEL_FOCUS_MODEL "" CACHE FILEPATH "Speech-enhancement model bundle (gzip tar) to build in")
set(focus_model_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_focus_model.cpp)
set(focus_model_deps ${CMAKE_CURRENT_SOURCE_DIR}/src/focus/embed_model.cmake)
if(QUORVEL_FOCUS_MODEL)
  list(APPEND focus_model_deps ${QUORVEL_FOCUS_MODEL})
endif()
add_custom_command(
  OUTPUT ${focus_model_cpp}
  COMMAND ${CMAKE_COMMAND} -DMODEL=${QUORVEL_FOCUS_MODEL} -DOUT=${focus_model_cpp}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/src/focus/embed_model.cmake
  DEPENDS ${focus_model_deps}
  COMMENT "Embedding the speech-enhancement model"
  VERBATIM)
target_sources(quorvel-studio-parts PRIVATE ${focus_model_cpp})

# The program finds the runtime library beside its executable.
if(TARGET quorvel-studio)
  add_custom_command(TARGET quorvel-studio POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QUORVEL_ORT_LIBRARY} $<TARGET_FILE_DIR:quorvel-studio>
    VERBATIM)
endif()
