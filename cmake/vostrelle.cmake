# Helpers every subsystem uses to declare its targets the same way.

# vostrelle_unity(<target> [<source>...])
# The sources of libraries and test programs are compiled in unity batches: they share most
# of what they include (the standard library, the JSON library, the test framework, the layers
# below), which otherwise takes most of the build's time. The sources given here (APART in the
# helpers below) are compiled on their own, because they define a helper of the same name as
# another source of the target, or open a namespace to the sources after them.
function(vostrelle_unity target)
  if(NOT VOSTRELLE_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VOSTRELLE_UNITY_BATCH})
  if(ARGN)
    set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# vostrelle_library(<name> SOURCES ... [APART ...] DEPS ...)
# A static library whose public link list is exactly the layers it may use.
function(vostrelle_library name)
  cmake_parse_arguments(A "" "" "SOURCES;APART;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES} ${A_APART})
  vostrelle_unity(${name} ${A_APART})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${VOSTRELLE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# vostrelle_test(<name> [LONG] SOURCES ... [APART ...] DEPS ...)
# One GoogleTest binary per subsystem, registered with CTest; tests run with the source
# tree as working directory so that testdata/ paths resolve. LONG marks a binary whose tests run
# real programs or long vector files: CTest starts those first (`VOSTRELLE_LONG_TEST_COST`), so
# that a run on few cores does not end on a queue of them.
set(VOSTRELLE_LONG_TEST_COST 10)
function(vostrelle_test name)
  cmake_parse_arguments(A "LONG" "" "SOURCES;APART;DEPS" ${ARGN})
  set(cost 1)
  if(A_LONG)
    set(cost ${VOSTRELLE_LONG_TEST_COST})
  endif()
  add_executable(${name} ${A_SOURCES} ${A_APART})
  vostrelle_unity(${name} ${A_APART})
  # The test programs' own code is compiled unoptimised and without line tables in the optimised
  # build: the code under test keeps the build's flags, and this more than halves the time the
  # tests take to compile, most of the build's. The sanitizer builds keep their line tables, and
  # the address sanitizer's build leaves only the code under test optimised, for the same reason.
  target_compile_options(${name} PRIVATE ${VOSTRELLE_WARNINGS} $<$<CONFIG:RelWithDebInfo,Release>:-O0 -g0>
                                         $<$<BOOL:${VOSTRELLE_SANITIZE}>:-O0>)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(VOSTRELLE_FUZZ)
    # A fuzz build only needs the fuzzers and what they link.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "VOSTRELLE_SOURCE_DIR=${CMAKE_SOURCE_DIR}" COST ${cost})
endfunction()

# vostrelle_test_support(<name> SOURCES ... DEPS ...)
# The helpers that a layer's tests share with the tests of the layers above: a library built
# only when a test or benchmark links it; without SOURCES it is header-only.
function(vostrelle_test_support name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC EXCLUDE_FROM_ALL ${A_SOURCES})
    target_compile_options(${name} PRIVATE ${VOSTRELLE_WARNINGS})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# vostrelle_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program in bench/.
function(vostrelle_bench name)
  if(NOT VOSTRELLE_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VOSTRELLE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# vostrelle_fuzzer(<name> SOURCE fuzz/<name>.cpp DEPS ...)
# With VOSTRELLE_FUZZ (clang) this is a libFuzzer binary. With VOSTRELLE_FUZZ_REPLAY (on in the
# sanitizer build, where the sanitizers also catch what does not crash) the same entry point is
# linked to a small driver and its corpus fuzz/corpus/<name>/ is replayed as a CTest test, so that
# regressions in the corpus fail the build's tests. The driver is compiled once for all of them.
if(VOSTRELLE_FUZZ_REPLAY AND NOT VOSTRELLE_FUZZ)
  add_library(vostrelle_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_compile_options(vostrelle_fuzz_replay_main PRIVATE ${VOSTRELLE_WARNINGS})
endif()
function(vostrelle_fuzzer name)
  cmake_parse_arguments(A "" "SOURCE" "DEPS" ${ARGN})
  set(corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  if(VOSTRELLE_FUZZ)
    add_executable(${name} ${CMAKE_SOURCE_DIR}/${A_SOURCE})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${A_DEPS})
  elseif(VOSTRELLE_FUZZ_REPLAY)
    add_executable(${name}_replay ${CMAKE_SOURCE_DIR}/${A_SOURCE} $<TARGET_OBJECTS:vostrelle_fuzz_replay_main>)
    target_compile_options(${name}_replay PRIVATE ${VOSTRELLE_WARNINGS})
    target_link_libraries(${name}_replay PRIVATE ${A_DEPS})
    add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay ${corpus})
  endif()
endfunction()
