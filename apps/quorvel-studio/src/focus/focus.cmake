# The noise-suppression stage of the voice hook: speexdsp, the ONNX runtime's C header (the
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
target_include_directories(quorvel-studio-lib SYSTEM PRIVATE ${QUORVEL_ORT_DIR}/include)

if(WIN32)
  set(spx ${QUORVEL_DEPS_DIR}/speexdsp-mingw-1.2.1)
  if(NOT EXISTS ${spx}/lib/libspeexdsp.a)
    message(FATAL_ERROR "speexdsp for Windows not found in ${spx}: run scripts/setup")
  endif()
  target_include_directories(quorvel-studio-lib SYSTEM PRIVATE ${spx}/include)
  find_package(ZLIB REQUIRED)
  target_link_libraries(quorvel-studio-lib PRIVATE ${spx}/lib/libspeexdsp.a ZLIB::ZLIB avrt)
  set(QUORVEL_ORT_LIBRARY ${QUORVEL_ORT_DIR}/windows/onnxruntime.dll)
else()
  pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
  pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
  target_link_libraries(quorvel-studio-lib PRIVATE PkgConfig::SPEEXDSP PkgConfig::LIBARCHIVE ${CMAKE_DL_LIBS})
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
target_sources(quorvel-studio-lib PRIVATE ${focus_model_cpp})

# The program finds the runtime library beside its executable.
if(TARGET quorvel-studio)
  add_custom_command(TARGET quorvel-studio POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QUORVEL_ORT_LIBRARY} $<TARGET_FILE_DIR:quorvel-studio>
    VERBATIM)
endif()
