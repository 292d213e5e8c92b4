# Shared build settings and the helper that declares one component.

# One place for warnings and hardening of our own code.
add_library(tavrix_settings INTERFACE)
target_compile_options(tavrix_settings INTERFACE
  -Wall -Wextra -Werror -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>
  # GCC 12 reports false -Wrestrict warnings inside std::string at -O2 and above.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>
  -fstack-protector-strong)
target_compile_definitions(tavrix_settings INTERFACE
  $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
target_link_libraries(tavrix_settings INTERFACE Threads::Threads)

# Test programs' own files. They need no optimisation, and at -O2 their many template
# instantiations take about twice as long to compile; -Og costs about what -O0 does but
# keeps __OPTIMIZE__, which _FORTIFY_SOURCE requires. The code under test keeps its flags.
# Without inlining the largest test files need more sections than a plain mingw object holds.
add_library(tavrix_test_settings INTERFACE)
target_compile_options(tavrix_test_settings INTERFACE $<$<NOT:$<CONFIG:Debug>>:-Og>
                       $<$<BOOL:${MINGW}>:-Wa,-mbig-obj>)

# One precompiled header for every test program: GoogleTest, fmt and the standard headers most
# tests use take longer to parse than a small test file takes to compile. nlohmann-json stays
# out: most test files do not use it, and every file that sees it pays about a second for the
# templates its inline functions name, with or without a precompiled header. The test
# programs reuse the header built by tavrix_test_pch, so every test file must be compiled
# with the same flags as that target: what changes GCC's view of the header (definitions,
# -O levels, sanitizers, -std) comes from tavrix_settings, tavrix_test_settings and the
# libraries below, which every test program links. CMake adds -Winvalid-pch, so a test file
# the header does not fit fails to build instead of silently parsing the headers again. Each
# test file still includes what it uses; -DTAVRIX_TEST_PCH=OFF builds them without it.
option(TAVRIX_TEST_PCH "Compile the test programs with a shared precompiled header" ON)
if(TAVRIX_BUILD_TESTS)
  target_link_libraries(tavrix_test_settings INTERFACE GTest::gmock fmt::fmt)
endif()
if(TAVRIX_BUILD_TESTS AND TAVRIX_TEST_PCH)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/tavrix_test_pch.cc CONTENT "")
  add_library(tavrix_test_pch OBJECT ${PROJECT_BINARY_DIR}/tavrix_test_pch.cc)
  target_link_libraries(tavrix_test_pch PRIVATE tavrix_settings tavrix_test_settings)
  target_precompile_headers(tavrix_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <fmt/format.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <deque>
    <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
    <span> <sstream> <stop_token> <string> <string_view> <thread> <utility> <variant>
    <vector>)
  # ccache caches compiles that use a precompiled header only with this sloppiness.
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "(^|/)ccache$")
    set(TAVRIX_TEST_PCH_LAUNCHER ${CMAKE_COMMAND} -E env
        CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
    set_target_properties(tavrix_test_pch PROPERTIES
                          CXX_COMPILER_LAUNCHER "${TAVRIX_TEST_PCH_LAUNCHER}")
  endif()
endif()

# tavrix_use_test_pch(<target>)
# Compiles a test program (one that links tavrix_settings and tavrix_test_settings) with the
# shared precompiled header.
function(tavrix_use_test_pch target)
  if(TARGET tavrix_test_pch)
    target_precompile_headers(${target} REUSE_FROM tavrix_test_pch)
    if(TAVRIX_TEST_PCH_LAUNCHER)
      set_target_properties(${target} PROPERTIES
                            CXX_COMPILER_LAUNCHER "${TAVRIX_TEST_PCH_LAUNCHER}")
    endif()
  endif()
endfunction()

# The other platform's sources and tests (x_linux.cc, x_linux_test.cc) are left out.
if(WIN32)
  # mingw-w64 declares the POSIX localtime_r/gmtime_r only on request.
  target_compile_definitions(tavrix_settings INTERFACE _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
  # mingw-w64's libstdc++ 12 has no native wait behind std::atomic::wait, and its fallback
  # can lose a wake-up. std::stop_token waits that way when a thread unregisters its stop
  # callback while another thread is running it (every std::jthread stopped mid-wait), so a
  # join could hang for good. winpthreads' POSIX semaphores have no such fault. The switch
  # changes the layout of std::binary_semaphore, so every file of the build takes it.
  add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
  set(TAVRIX_PLATFORM_EXCLUDE "_linux(_test)?\\.cc$")
else()
  set(TAVRIX_PLATFORM_EXCLUDE "_win(_test)?\\.cc$")
endif()

# tavrix_declare_includes(<unit> <folder> DEPS <libs...> TEST_DEPS <libs...>
#                         [USED_BY <units...>])
# Records what a unit (a component, simulator or extra program) may include: DEPS for all of
# its files, TEST_DEPS for its test files besides; USED_BY, when given, names the only units
# that may include this one. The include_graph test checks the sources
# against these lists (scripts/check_includes.cmake); list tavrix dependencies directly, not
# through another component.
function(tavrix_declare_includes unit dir)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS;USED_BY" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TAVRIX_GRAPH_UNITS ${unit})
  set_property(GLOBAL PROPERTY TAVRIX_GRAPH_${unit}_DIR ${dir})
  set_property(GLOBAL PROPERTY TAVRIX_GRAPH_${unit}_DEPS ${A_DEPS})
  set_property(GLOBAL PROPERTY TAVRIX_GRAPH_${unit}_TEST_DEPS ${A_TEST_DEPS})
  set_property(GLOBAL PROPERTY TAVRIX_GRAPH_${unit}_USED_BY ${A_USED_BY})
endfunction()

# Writes the recorded lists to the build tree and adds the include_graph test. Called once,
# after every unit has been declared.
function(tavrix_add_include_check)
  get_property(units GLOBAL PROPERTY TAVRIX_GRAPH_UNITS)
  set(text "set(TAVRIX_GRAPH_UNITS ${units})\n")
  foreach(u IN LISTS units)
    foreach(key DIR DEPS TEST_DEPS USED_BY)
      get_property(v GLOBAL PROPERTY TAVRIX_GRAPH_${u}_${key})
      string(APPEND text "set(TAVRIX_GRAPH_${u}_${key} ${v})\n")
    endforeach()
  endforeach()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/include_graph.cmake CONTENT "${text}")
  if(TAVRIX_BUILD_TESTS)
    add_test(NAME include_graph
             COMMAND ${CMAKE_COMMAND} -DGRAPH=${PROJECT_BINARY_DIR}/include_graph.cmake
                     -DROOT=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/scripts/check_includes.cmake)
    # The check itself, on a small tree whose lower unit reaches up, whose later unit includes
    # one reserved for another and whose library file includes a header for tests: each
    # declaration and include is named.
    set(fixture ${PROJECT_SOURCE_DIR}/tests/include_check)
    foreach(case IN ITEMS declares includes reserved testing)
      add_test(NAME include_graph_order_${case}
               COMMAND ${CMAKE_COMMAND} -DGRAPH=${fixture}/graph.cmake -DROOT=${fixture}
                       -P ${PROJECT_SOURCE_DIR}/scripts/check_includes.cmake)
      set_tests_properties(include_graph_order_${case} PROPERTIES LABELS unit)
    endforeach()
    set_tests_properties(include_graph_order_declares PROPERTIES PASS_REGULAR_EXPRESSION
      "low: declares tavrix_high, which comes after low in the component order")
    set_tests_properties(include_graph_order_includes PROPERTIES PASS_REGULAR_EXPRESSION
      "src/low/low.cc: includes \"high/high.h\", but high comes after low in the component order")
    set_tests_properties(include_graph_order_reserved PROPERTIES PASS_REGULAR_EXPRESSION
      "src/side/side.cc: includes \"high/high.h\", but only top may include high")
    set_tests_properties(include_graph_order_testing PROPERTIES PASS_REGULAR_EXPRESSION
      "src/high/high.cc: includes \"high/high_testing.h\", a header for tests only")
    set_tests_properties(include_graph PROPERTIES LABELS unit)
  endif()
endfunction()

# tavrix_add_unit_test(<name> <program>): registers a unit-test program with ctest under the
# label `unit`. Each test case is an entry of its own, named <name>.<Suite>.<Case>, so a
# failure names the case and the cases of one program run side by side. The cross-build keeps
# one entry per program: under wine every process start is slow, and scripts/windows/test.sh
# runs the programs through ctest as they are.
function(tavrix_add_unit_test name program)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${program})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS unit)
  else()
    gtest_discover_tests(${program} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 LABELS unit)
  endif()
endfunction()

# tavrix_component(<name> DEPS <libs...> PRIVATE_DEPS <libs...> TEST_DEPS <libs...>
#                  [USED_BY <units...>])
# Builds every *.cc of the current folder (tests and the other platform's files aside)
# into the library tavrix_<name>, and every *_test.cc into the test program <name>_test.
function(tavrix_component name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;USED_BY" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  list(FILTER srcs EXCLUDE REGEX "${TAVRIX_PLATFORM_EXCLUDE}")
  add_library(tavrix_${name} STATIC ${srcs})
  target_include_directories(tavrix_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(tavrix_${name} PUBLIC ${A_DEPS} PRIVATE tavrix_settings ${A_PRIVATE_DEPS})
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  tavrix_declare_includes(${name} ${dir} DEPS ${A_DEPS} ${A_PRIVATE_DEPS}
                          TEST_DEPS ${A_TEST_DEPS} GTest::gmock_main USED_BY ${A_USED_BY})
  if(TAVRIX_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
    list(FILTER tests EXCLUDE REGEX "${TAVRIX_PLATFORM_EXCLUDE}")
    if(tests)
      add_executable(${name}_test ${tests})
      target_link_libraries(${name}_test PRIVATE tavrix_${name} ${A_TEST_DEPS}
        GTest::gmock_main tavrix_settings tavrix_test_settings)
      tavrix_use_test_pch(${name}_test)
      tavrix_add_unit_test(${name} ${name}_test)
    endif()
  endif()
endfunction()
