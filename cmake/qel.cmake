# Our own code builds without a warning: every target declared here, and each target of ours that
# a CMakeLists declares with add_library or add_executable (which calls qel_own_target), treats a
# warning as an error. Third-party sources compiled in-tree (the BLAKE3 C files) are left out.
# `cmake --compile-no-warning-error` turns it off for a local experiment.
function(qel_own_target name)
  set_property(TARGET ${name} PROPERTY COMPILE_WARNING_AS_ERROR ON)
endfunction()

# qel_add_library(NAME SOURCES a.cpp ... DEPS lib ...)
# Every library sees the repository root as its include root: #include "common/result.h".
function(qel_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  qel_own_target(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

set(QEL_CHECK_FOOTPRINTS "1" CACHE STRING "The footprint check of every test: 1 stops a program at a violation, an absolute path records them there")

# qel_add_test(NAME [SERIAL] SOURCES a_test.cpp ... DEPS lib ... [LABELS l ...])
# One GoogleTest executable whose cases ctest discovers one by one.
function(qel_add_test name)
  cmake_parse_arguments(A "SERIAL" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  qel_own_target(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Every test runs with the footprint check on (common/footprint.h): a call of the program under
  # test that touches what its row does not name stops that program (QEL_CHECK_FOOTPRINTS set to
  # an absolute path instead surveys the suite into that file).
  set(props ENVIRONMENT QEL_CHECK_FOOTPRINTS=${QEL_CHECK_FOOTPRINTS})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  # SERIAL: the tests take a resource of the whole machine (the kernel's TCP memory, say), so
  # ctest runs nothing beside them.
  if(A_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  list(PREPEND props PROPERTIES)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST ${props})
endfunction()

# qel_add_benchmark(NAME SOURCES a_bench.cpp ... DEPS lib ...): built, never run by ctest.
function(qel_add_benchmark name)
  if(NOT QEL_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  qel_own_target(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# qel_add_fuzz(NAME SOURCES target.cpp ... DEPS lib ... [CORPUS dir])
# The sources define LLVMFuzzerTestOneInput. With QEL_FUZZ=ON and clang they build as a libFuzzer
# binary; otherwise they link a standalone driver that replays the corpus and then feeds a bounded
# number of mutated inputs, registered with ctest under the label "fuzz".
option(QEL_FUZZ "Build fuzz targets as libFuzzer binaries (needs clang)" OFF)
if(QEL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Instrument every library, not only the fuzz entry points, so coverage guides the fuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
function(qel_add_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  qel_own_target(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(QEL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/testing/fuzz_driver.cpp)
    set(corpus "")
    if(A_CORPUS)
      set(corpus ${A_CORPUS})
    endif()
    add_test(NAME fuzz.${name} COMMAND ${name} --iterations=20000 ${corpus})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()
