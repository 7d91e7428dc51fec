# One test program per tests/*_test.cpp file and one benchmark program per
# bench/*.cpp file, so new modules need no edits to the build files.

# vault_add_tests(<library> <dir> [extra libraries...]): sources in
# <dir>/support/*.cpp are shared by every test program of that folder.
# GCC 12 inlines libstdc++ deeply into optimised test bodies and then reports
# array-bounds, restrict and maybe-uninitialized warnings inside <expected>,
# <string> and <algorithm> that are its own false positives. Tests keep them
# as warnings; the libraries stay under -Werror in every build.
function(vault_relax_test_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-error=array-bounds -Wno-error=restrict
                           -Wno-error=maybe-uninitialized -Wno-error=stringop-overflow)
  endif()
endfunction()

# Every test program's main (test_main.cpp): a program that skipped some of
# its tests and failed none exits with this code, and its CTest entry
# (vault_add_test) says skipped rather than passed.
set(VAULT_TEST_SKIPPED 77)
if(VAULT_BUILD_TESTS)
  add_library(vault_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp)
  target_link_libraries(vault_test_main PUBLIC GTest::gtest)
  target_compile_definitions(vault_test_main PRIVATE VAULT_TEST_SKIPPED=${VAULT_TEST_SKIPPED})
endif()

# One CTest entry for a test program, with the build's filter.
function(vault_add_test target)
  set(filter_args "")
  if(VAULT_TEST_FILTER)
    set(filter_args "--gtest_filter=${VAULT_TEST_FILTER}")
  endif()
  add_test(NAME ${target} COMMAND ${target} ${filter_args} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${target} PROPERTIES SKIP_RETURN_CODE ${VAULT_TEST_SKIPPED})
endfunction()

function(vault_add_tests lib dir)
  set(extra_libs ${ARGN})
  if(NOT VAULT_BUILD_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB support_sources CONFIGURE_DEPENDS ${dir}/support/*.cpp)
  set(support_lib "")
  if(support_sources)
    set(support_lib ${lib}_test_support)
    add_library(${support_lib} STATIC ${support_sources})
    target_link_libraries(${support_lib} PUBLIC ${lib} ${extra_libs} nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
    target_compile_definitions(${support_lib} PRIVATE
      VAULT_TEST_DATA_DIR="${dir}/data" VAULT_PYTHON="${VAULT_PYTHON}")
    vault_relax_test_warnings(${support_lib})
  endif()
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    if(VAULT_ONLY_TESTS AND NOT name IN_LIST VAULT_ONLY_TESTS)
      continue()
    endif()
    set(target ${lib}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${lib} ${support_lib} ${extra_libs} nlohmann_json::nlohmann_json GTest::gtest vault_test_main GTest::gmock)
    target_compile_definitions(${target} PRIVATE
      VAULT_TEST_DATA_DIR="${dir}/data" VAULT_PYTHON="${VAULT_PYTHON}")
    vault_relax_test_warnings(${target})
    # One CTest entry per program: starting a process per test case costs
    # more than the cases themselves.
    vault_add_test(${target})
  endforeach()
endfunction()

function(vault_add_benchmarks lib dir)
  if(NOT VAULT_BUILD_BENCH)
    return()
  endif()
  file(GLOB bench_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(src IN LISTS bench_sources)
    get_filename_component(name ${src} NAME_WE)
    set(target bench_${lib}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${lib} benchmark::benchmark benchmark::benchmark_main)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  endforeach()
endfunction()

# One libFuzzer program per fuzz/*.cpp file (target fuzz_<lib>_<name>, in
# <build>/fuzz/), so a new parser's target is one dropped-in file. Its seed
# corpus is fuzz/corpus/<name>/ and its dictionary, when the format has
# keywords, fuzz/<name>.dict; scripts/fuzz runs them.
function(vault_add_fuzzers lib dir)
  set(extra_libs ${ARGN})
  if(NOT VAULT_FUZZ)
    return()
  endif()
  # The standard headers every file reads, parsed once: the sanitizer build
  # is part of `make test`, so its compile time counts.
  target_precompile_headers(${lib} PRIVATE <algorithm> <array> <cstdint> <cstring> <expected> <functional>
                            <map> <optional> <ostream> <span> <string> <string_view> <utility> <variant> <vector>)
  file(GLOB fuzz_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(src IN LISTS fuzz_sources)
    get_filename_component(name ${src} NAME_WE)
    set(target fuzz_${lib}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${lib} ${extra_libs})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    # The runner's list: program, seed corpus, dictionary (may be absent).
    file(APPEND ${PROJECT_BINARY_DIR}/fuzz/targets.tsv
         "${PROJECT_BINARY_DIR}/fuzz/${target}\t${dir}/corpus/${name}\t${dir}/${name}.dict\n")
  endforeach()
endfunction()
