# What the noise-suppression tests load: the runtime library, our generated model bundles and
# our gain test plug-in. The exchange stress test also runs under ThreadSanitizer.
set(focus_models ${CMAKE_BINARY_DIR}/tools/focus-test-model)
set(focus_plugins ${CMAKE_BINARY_DIR}/tools/vst3-test-plugins/bundles)
set(focus_ort ${QUORVEL_ORT_LIBRARY})
if(WIN32)
  set(focus_models "Z:${focus_models}")  # the build folder as wine sees it
  set(focus_plugins "Z:${focus_plugins}")
  set(focus_ort "Z:${focus_ort}")
endif()
quorvel_test(NAME quorvel-studio-focus-stress-tests
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/stress/focus_exchange_stress_test.cpp
             DEPS quorvel-studio-lib SANITIZE thread TIMEOUT 600)
foreach(t quorvel-studio-tests quorvel-studio-focus-stress-tests quorvel-studio-bench)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE FOCUS_TEST_MODELS="${focus_models}"
                               FOCUS_TEST_PLUGINS="${focus_plugins}" FOCUS_TEST_ORT="${focus_ort}")
    if(NOT QUORVEL_SANITIZE STREQUAL "thread")
      add_dependencies(${t} focus-test-models vst3-test-plugins)
    endif()
  endif()
endforeach()
