# What the noise-suppression tests load: the runtime library, our generated model bundles and
# our gain test plug-in. The exchange stress test also runs under ThreadSanitizer.
set(focus_models ${CMAKE_BINARY_DIR}/tools/focus-test-model)
set(focus_plugins ${CMAKE_BINARY_DIR}/tools/vst3-test-plugins/bundles)
set(focus_ort ${QUORVEL_ORT_LIBRARY})
# Test speech: two sentences spoken by espeak-ng, as raw 32-bit float mono at 48 kHz (sox), made
# on the build machine, so that the Windows build's tests read the same files under wine.
set(focus_speech ${CMAKE_BINARY_DIR}/focus-test-speech)
set(focus_sentences "Please call Stella." "Ask her to bring these things with her from the store.")
set(focus_speech_files "")
set(i 0)
foreach(sentence ${focus_sentences})
  math(EXPR i "${i} + 1")
  add_custom_command(
    OUTPUT ${focus_speech}/sentence-${i}.f32
    COMMAND ${CMAKE_COMMAND} -E make_directory ${focus_speech}
    COMMAND espeak-ng -v en -s 150 -w ${focus_speech}/sentence-${i}.wav ${sentence}
    COMMAND sox ${focus_speech}/sentence-${i}.wav -r 48000 -c 1 -t f32 -e floating-point
            ${focus_speech}/sentence-${i}.f32
    COMMENT "Speaking test sentence ${i}"
    VERBATIM)
  list(APPEND focus_speech_files ${focus_speech}/sentence-${i}.f32)
endforeach()
add_custom_target(focus-test-speech DEPENDS ${focus_speech_files})
if(TARGET quorvel-studio-tests)
  add_dependencies(quorvel-studio-tests focus-test-speech)
endif()
if(WIN32)
  set(focus_models "Z:${focus_models}")  # the build folder as wine sees it
  set(focus_plugins "Z:${focus_plugins}")
  set(focus_ort "Z:${focus_ort}")
  set(focus_speech "Z:${focus_speech}")
endif()
# Only the one test file that reads the speech is told where it is.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/tests/focus_speech_test.cpp PROPERTIES
                            COMPILE_DEFINITIONS "FOCUS_TEST_SPEECH=\"${focus_speech}\"")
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
