# Build helpers shared by every library, the application and the tools.
include_guard(GLOBAL)

# ---------------------------------------------------------------------------
# Compiler flags
if(QUORVEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUORVEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(WIN32)
  # One self-contained .exe: no libstdc++/libgcc/winpthread DLLs beside it.
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
  add_link_options(-static)
endif()

# Code that calls through plug-in interfaces: UBSan's vptr check compares the object's C++ type
# with our declaration of the interface, and a plug-in's type is never ours (only its table
# layout is), so that one check is left out there.
function(quorvel_plugin_calls target)
  if(QUORVEL_SANITIZE STREQUAL "address")
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
  endif()
endfunction()

function(quorvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(QUORVEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# ---------------------------------------------------------------------------
# Third-party libraries from Debian. Under MinGW the header-only ones are reached through a narrow
# folder of links, never through /usr/include (that would pull in glibc's headers).
if(WIN32)
  set(QUORVEL_HOST_INCLUDE ${CMAKE_BINARY_DIR}/host-include)
  file(MAKE_DIRECTORY ${QUORVEL_HOST_INCLUDE})
  foreach(dir fmt spdlog toml++ nlohmann)
    if(EXISTS /usr/include/${dir} AND NOT EXISTS ${QUORVEL_HOST_INCLUDE}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${QUORVEL_HOST_INCLUDE}/${dir} SYMBOLIC)
    endif()
  endforeach()
  add_library(quorvel_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_once.cpp)
  target_include_directories(quorvel_fmt SYSTEM PUBLIC ${QUORVEL_HOST_INCLUDE})
  add_library(quorvel_spdlog INTERFACE)
  target_link_libraries(quorvel_spdlog INTERFACE quorvel_fmt)
  add_library(quorvel_tomlplusplus INTERFACE)
  target_include_directories(quorvel_tomlplusplus SYSTEM INTERFACE ${QUORVEL_HOST_INCLUDE})
else()
  find_package(fmt REQUIRED)
  find_package(spdlog REQUIRED)
  find_package(PkgConfig REQUIRED)
  add_library(quorvel_fmt INTERFACE)
  target_link_libraries(quorvel_fmt INTERFACE fmt::fmt)
  add_library(quorvel_spdlog INTERFACE)
  target_link_libraries(quorvel_spdlog INTERFACE spdlog::spdlog fmt::fmt)
  add_library(quorvel_tomlplusplus INTERFACE)
  pkg_check_modules(TOMLPP QUIET tomlplusplus)
endif()
add_library(quorvel::fmt ALIAS quorvel_fmt)
add_library(quorvel::spdlog ALIAS quorvel_spdlog)
add_library(quorvel::tomlplusplus ALIAS quorvel_tomlplusplus)

find_package(Threads REQUIRED)

if(QUORVEL_TESTS)
  if(WIN32)
    # Debian ships GoogleTest as source too; the Windows build compiles it with MinGW.
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  else()
    find_package(GTest REQUIRED)
    include(GoogleTest)
  endif()
endif()
if(QUORVEL_BENCHMARKS AND NOT WIN32)
  find_package(benchmark QUIET)
endif()

# ---------------------------------------------------------------------------
# quorvel_layer_table(): the layer table (cmake/layers.txt) as the layer check reads it, in the
# caller's scope: QUORVEL_LIBRARIES (lowest layer first), QUORVEL_APP_LAYERS (the application's
# layers, lowest first) and QUORVEL_APP_LAYER_<layer> (each one's folders, in order). A table
# with faults stops the configure step, naming them.
macro(quorvel_layer_table)
  execute_process(
    COMMAND ${QUORVEL_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/check_layers.py --table ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE quorvel_table ERROR_VARIABLE quorvel_table_faults RESULT_VARIABLE quorvel_table_failed)
  if(quorvel_table_failed)
    message(FATAL_ERROR "The layer table cannot be read:\n${quorvel_table_faults}")
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/cmake/layers.txt ${PROJECT_SOURCE_DIR}/cmake/check_layers.py)
  cmake_language(EVAL CODE "${quorvel_table}")
endmacro()

# ---------------------------------------------------------------------------
# quorvel_library(NAME <target> [SOURCES ...] [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# A library of this project: include/ is public, src/ private; warnings per house rules.
function(quorvel_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_SOURCES)
    # A library with headers only (so far) still builds as an archive, so that every library takes
    # the same target_link_libraries keywords.
    set(A_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_empty.cpp)
    if(NOT EXISTS ${A_SOURCES})
      file(WRITE ${A_SOURCES} "// no sources yet\n")
    endif()
  endif()
  add_library(${A_NAME} STATIC ${A_SOURCES})
  add_library(quorvel::${A_NAME} ALIAS ${A_NAME})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${A_NAME} PUBLIC ${A_PUBLIC_DEPS} Threads::Threads PRIVATE ${A_PRIVATE_DEPS})
  quorvel_warnings(${A_NAME})
endfunction()

# quorvel_sim_handle(<library>): the library's testing/include as the interface target
# <library>-testing, the handle through which tests drive and read back the library's simulations
# (Linux builds). The library's own sources see the same headers: its simulations implement them.
function(quorvel_sim_handle lib)
  add_library(${lib}-testing INTERFACE)
  add_library(quorvel::${lib}-testing ALIAS ${lib}-testing)
  target_include_directories(${lib}-testing INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/testing/include)
  target_link_libraries(${lib}-testing INTERFACE ${lib})
  target_include_directories(${lib} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/testing/include)
endfunction()

# Test binaries marked UNITY compile their files in batches of QUORVEL_UNITY_BATCH: one compiler
# run reads the headers the files share (GoogleTest, the rigs, the code under test) and emits the
# functions they all use once, instead of once per file. A binary is marked only when all its files
# have been compiled as one batch in every preset: names at file scope (anonymous namespaces,
# statics, `using namespace`) must not clash between files, whichever batch a file lands in when
# files are added. A file that cannot share a batch compiles on its own:
#   set_source_files_properties(tests/x_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# (files with their own COMPILE_DEFINITIONS always do). QUORVEL_UNITY=OFF compiles every file on
# its own, as CI's Windows and TSan builds do (scripts/test), so that a file that compiles only
# inside its batch fails there. Only test code is batched: the libraries and the application's
# layers stay one object per file (their optimised code warns differently when inlined across
# files, and each layer's objects name their own sources).
option(QUORVEL_UNITY "Compile the test binaries marked UNITY in batches of files" ON)
set(QUORVEL_UNITY_BATCH 8 CACHE STRING "Files per batch of a test binary marked UNITY")

# quorvel_test(NAME <target> SOURCES ... [DEPS ...] [LABELS ...] [SANITIZE thread address]
#              [NO_MAIN] [TIMEOUT s] [WINDOWS_SKIP] [UNITY])
# One GoogleTest binary. On Linux each test case is its own ctest entry; under the Windows cross
# build the whole binary is one entry run through wine. SANITIZE lists the sanitizer builds
# ("thread", "address") that build and run this binary; a sanitizer build skips all others.
# UNITY: its files compile in batches (above).
function(quorvel_test)
  cmake_parse_arguments(A "NO_MAIN;WINDOWS_SKIP;UNITY" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS;SANITIZE" ${ARGN})
  if(NOT QUORVEL_TESTS)
    return()
  endif()
  if(WIN32 AND A_WINDOWS_SKIP)
    return()
  endif()
  # A sanitizer build builds and registers only the binaries that asked for that sanitizer.
  if(QUORVEL_SANITIZE AND NOT QUORVEL_SANITIZE IN_LIST A_SANITIZE)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  set_property(GLOBAL APPEND PROPERTY QUORVEL_TEST_TARGETS ${A_NAME})
  if(A_NO_MAIN)
    target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest_main GTest::gmock)
  endif()
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  quorvel_warnings(${A_NAME})
  # Test code is built to be built quickly: it is run, not timed, and a failure's stack needs
  # only line tables. The code under test keeps its build's own flags.
  target_compile_options(${A_NAME} PRIVATE -Og -g1)
  if(A_UNITY AND QUORVEL_UNITY)
    set_target_properties(${A_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUORVEL_UNITY_BATCH})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(WIN32)
    add_test(NAME ${A_NAME} COMMAND ${A_NAME})
    set_tests_properties(${A_NAME} PROPERTIES LABELS "windows;${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  else()
    set(props TIMEOUT ${A_TIMEOUT})
    if(A_LABELS)
      list(APPEND props LABELS "${A_LABELS}")
    endif()
    # A real window under Xvfb answers input in time only on a machine that is not busy with
    # other tests: those run on their own.
    if("gui" IN_LIST A_LABELS)
      list(APPEND props RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${A_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()

# quorvel_benchmark(NAME <target> SOURCES ... [DEPS ...]) — Google Benchmark program (Linux only).
function(quorvel_benchmark)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT QUORVEL_BENCHMARKS OR WIN32 OR NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark)
  # bench/ of the library, and the benchmarks' shared helpers (block_budget.hpp).
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                                               ${PROJECT_SOURCE_DIR}/libs/quorvel-base/bench)
  quorvel_warnings(${A_NAME})
endfunction()


# quorvel_glob_sources(<out-var> <dir>): every .cpp below <dir>, keeping platform adapters only for
# this platform (files ending _win32.cpp on Windows; _posix.cpp and _sim.cpp elsewhere).
function(quorvel_glob_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(kept "")
  foreach(f ${all})
    if(WIN32 AND (f MATCHES "_posix\\.cpp$" OR f MATCHES "_sim\\.cpp$"))
      continue()
    endif()
    if(NOT WIN32 AND f MATCHES "_win32\\.cpp$")
      continue()
    endif()
    list(APPEND kept ${f})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()
