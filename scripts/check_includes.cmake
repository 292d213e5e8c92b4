# Checks that every component includes only what its CMake declaration names.
#
#   cmake -DGRAPH=<build>/include_graph.cmake -DROOT=<source dir> -P check_includes.cmake
#
# GRAPH (written at configure time by tavrix_declare_includes) lists each unit with its folder
# and its declared dependencies: DEPS (library and tests), TEST_DEPS (tests only). A file
# whose name marks it as test code (*_test.cc, *test_util.h, *_testing.h, fixtures' headers and
# sources, fakes, test_child/) may also use TEST_DEPS.
#
# Rules:
#  - `#include "x/..."` names the unit whose folder is x (src/x, or sim/x for "sim/x/..."):
#    the including unit itself, or one it declares directly. Transitive dependencies do not
#    count: a unit that includes base headers declares base.
#  - `#include <lib/...>` of a known outside library needs that library declared.
#  - Every declared tavrix dependency is included: library deps by the library's own files,
#    test deps by the tests.
#  - Dependencies point down the component order, the order in which the units are declared
#    (TAVRIX_COMPONENTS in CMakeLists.txt, then the simulators, tests, benchmarks, fuzzers): a
#    unit may neither declare as a library dependency nor include from its library files a unit
#    declared after it. Tests are exempt: nothing links a test program, so its dependencies
#    cannot close a circle, and they use the simulators, which come last.
#  - A unit declared with USED_BY may be included only by the units it names (the command
#    handlers: only the wiring), tests included.
#  - A library file under src/ includes no header for tests only (*_testing.h).
# Fails with one line per violation.
cmake_minimum_required(VERSION 3.25)
if(NOT GRAPH OR NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DGRAPH=<file> -DROOT=<dir> -P check_includes.cmake")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)
include(${GRAPH})

# Outside libraries: the include prefix and the CMake targets that provide it.
set(lib_prefixes fmt nlohmann curl openssl expat sqlite3 yaml-cpp zip httplib gtest gmock
    benchmark CLI)
set(lib_fmt fmt::fmt)
set(lib_nlohmann nlohmann_json::nlohmann_json)
set(lib_curl CURL::libcurl)
set(lib_openssl OpenSSL::SSL OpenSSL::Crypto)
set(lib_expat EXPAT::EXPAT)
set(lib_sqlite3 SQLite::SQLite3)
set(lib_yaml-cpp yaml-cpp)
set(lib_zip PkgConfig::LIBZIP)
set(lib_httplib PkgConfig::HTTPLIB)
set(lib_gtest GTest::gmock_main GTest::gtest GTest::gmock)
set(lib_gmock GTest::gmock_main GTest::gmock)
set(lib_benchmark benchmark::benchmark)
set(lib_CLI CLI11::CLI11)

# The unit a quoted include belongs to: the unit whose folder holds the file, the deepest one
# when folders nest ("platform/testing/x.h" -> platform_fault, "sim/rk7/x.h" -> sim_rk7,
# "base/x.h" -> base); "" when none does.
set(unit_dirs)
set(position 0)
foreach(u IN LISTS TAVRIX_GRAPH_UNITS)
  set(order_of_${u} ${position})
  math(EXPR position "${position} + 1")
  set(unit_dir_of_${TAVRIX_GRAPH_${u}_DIR} ${u})
  list(APPEND unit_dirs ${TAVRIX_GRAPH_${u}_DIR})
endforeach()
function(unit_of path out)
  set(${out} "" PARENT_SCOPE)
  if(path MATCHES "^(sim|tests)/")
    set(p ${path})
  else()
    set(p src/${path})
  endif()
  get_filename_component(d ${p} DIRECTORY)
  while(d)
    if(d IN_LIST unit_dirs)
      set(${out} ${unit_dir_of_${d}} PARENT_SCOPE)
      return()
    endif()
    get_filename_component(d ${d} DIRECTORY)
  endwhile()
endfunction()

# The tavrix unit a declared CMake target names, or "".
function(unit_of_target target out)
  set(${out} "" PARENT_SCOPE)
  if(target MATCHES "^tavrix_(.+)$" AND NOT target STREQUAL "tavrix_settings")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  endif()
endfunction()

set(problems)
foreach(unit IN LISTS TAVRIX_GRAPH_UNITS)
  set(dir ${TAVRIX_GRAPH_${unit}_DIR})
  set(deps ${TAVRIX_GRAPH_${unit}_DEPS})
  set(test_deps ${TAVRIX_GRAPH_${unit}_TEST_DEPS})
  set(dep_units)
  foreach(d IN LISTS deps)
    unit_of_target(${d} u)
    if(u)
      list(APPEND dep_units ${u})
      if(DEFINED order_of_${u} AND order_of_${u} GREATER order_of_${unit})
        list(APPEND problems
             "${unit}: declares tavrix_${u}, which comes after ${unit} in the component order")
      endif()
      if(TAVRIX_GRAPH_${u}_USED_BY AND NOT unit IN_LIST TAVRIX_GRAPH_${u}_USED_BY)
        list(JOIN TAVRIX_GRAPH_${u}_USED_BY ", " users)
        list(APPEND problems "${unit}: declares tavrix_${u}, but only ${users} may include ${u}")
      endif()
    endif()
  endforeach()
  set(test_units)
  foreach(d IN LISTS test_deps)
    unit_of_target(${d} u)
    if(u)
      list(APPEND test_units ${u})
    endif()
  endforeach()
  set(used)
  set(used_by_tests)

  file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${dir}/*.h ${ROOT}/${dir}/*.cc)
  foreach(f IN LISTS files)
    # A folder of another unit (one with a CMakeLists.txt, or declared) is checked as that unit.
    get_filename_component(fdir ${f} DIRECTORY)
    if(NOT fdir STREQUAL dir AND (EXISTS ${ROOT}/${fdir}/CMakeLists.txt OR fdir IN_LIST unit_dirs))
      continue()
    endif()
    set(is_test FALSE)
    if(f MATCHES "(_test\\.(cc|h)|test_util\\.h|_testing\\.h|fixture[^/]*\\.(h|cc)|/fake_[^/]*|/test_child/[^/]*)$")
      set(is_test TRUE)
    endif()
    set(allowed_units ${unit} ${dep_units})
    set(allowed_libs ${deps})
    if(is_test)
      list(APPEND allowed_units ${test_units})
      list(APPEND allowed_libs ${test_deps})
    endif()
    file(STRINGS ${ROOT}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
        set(inc ${CMAKE_MATCH_1})
        if(NOT is_test AND dir MATCHES "^src/" AND inc MATCHES "_testing\\.h$")
          list(APPEND problems "${f}: includes \"${inc}\", a header for tests only")
        endif()
        if(NOT inc MATCHES "/" OR inc MATCHES "^${dir}/")
          continue()  # a file of the unit's own folder
        endif()
        unit_of(${inc} u)
        if(u STREQUAL unit)
          continue()
        endif()
        if(NOT u)
          list(APPEND problems "${f}: includes \"${inc}\", which belongs to no component")
        else()
          set(broken FALSE)
          if(TAVRIX_GRAPH_${u}_USED_BY AND NOT unit IN_LIST TAVRIX_GRAPH_${u}_USED_BY)
            list(JOIN TAVRIX_GRAPH_${u}_USED_BY ", " users)
            list(APPEND problems "${f}: includes \"${inc}\", but only ${users} may include ${u}")
            set(broken TRUE)
          endif()
          if(NOT is_test AND order_of_${u} GREATER order_of_${unit})
            list(APPEND problems
                 "${f}: includes \"${inc}\", but ${u} comes after ${unit} in the component order")
            set(broken TRUE)
          endif()
          if(broken)
            # Named above; not reported again as undeclared or unused.
            if(is_test)
              list(APPEND used_by_tests ${u})
            else()
              list(APPEND used ${u})
            endif()
          elseif(NOT u IN_LIST allowed_units)
            list(APPEND problems
                 "${f}: includes \"${inc}\" but ${unit} does not declare tavrix_${u}")
          elseif(is_test)
            list(APPEND used_by_tests ${u})
          else()
            list(APPEND used ${u})
          endif()
        endif()
      elseif(line MATCHES "#[ \t]*include[ \t]*<([^>/.]+)[/.>]")
        set(prefix ${CMAKE_MATCH_1})
        if(NOT prefix IN_LIST lib_prefixes)
          continue()  # the standard library or the system
        endif()
        set(ok FALSE)
        foreach(t IN LISTS lib_${prefix})
          if(t IN_LIST allowed_libs)
            set(ok TRUE)
          endif()
        endforeach()
        if(NOT ok)
          string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*" "" shown "${line}")
          list(APPEND problems "${f}: includes ${shown} but ${unit} does not declare ${lib_${prefix}}")
        endif()
      endif()
    endforeach()
  endforeach()

  foreach(u IN LISTS dep_units)
    if(u IN_LIST used)
      continue()
    elseif(u IN_LIST used_by_tests)
      list(APPEND problems "${unit}: declares tavrix_${u} but only its tests include it")
    else()
      list(APPEND problems "${unit}: declares tavrix_${u} but includes nothing of it")
    endif()
  endforeach()
  foreach(u IN LISTS test_units)
    if(NOT u IN_LIST used_by_tests AND NOT u IN_LIST dep_units)
      list(APPEND problems "${unit}: tests declare tavrix_${u} but include nothing of it")
    endif()
  endforeach()
endforeach()

if(problems)
  list(REMOVE_DUPLICATES problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "include graph: the includes break the declared dependencies or their order:\n  ${text}")
endif()
list(LENGTH TAVRIX_GRAPH_UNITS n)
message(STATUS "include graph: ${n} units checked")
