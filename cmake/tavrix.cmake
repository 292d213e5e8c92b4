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

# The other platform's sources and tests (x_linux.cc, x_linux_test.cc) are left out.
if(WIN32)
  # mingw-w64 declares the POSIX localtime_r/gmtime_r only on request.
  target_compile_definitions(tavrix_settings INTERFACE _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
  set(TAVRIX_PLATFORM_EXCLUDE "_linux(_test)?\\.cc$")
else()
  set(TAVRIX_PLATFORM_EXCLUDE "_win(_test)?\\.cc$")
endif()

# tavrix_component(<name> DEPS <libs...> TEST_DEPS <libs...>)
# Builds every *.cc of the current folder (tests and the other platform's files aside)
# into the library tavrix_<name>, and every *_test.cc into the test program <name>_test.
function(tavrix_component name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  list(FILTER srcs EXCLUDE REGEX "${TAVRIX_PLATFORM_EXCLUDE}")
  add_library(tavrix_${name} STATIC ${srcs})
  target_include_directories(tavrix_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(tavrix_${name} PUBLIC ${A_DEPS} PRIVATE tavrix_settings ${A_PRIVATE_DEPS})
  if(TAVRIX_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
    list(FILTER tests EXCLUDE REGEX "${TAVRIX_PLATFORM_EXCLUDE}")
    if(tests)
      add_executable(${name}_test ${tests})
      target_link_libraries(${name}_test PRIVATE tavrix_${name} ${A_TEST_DEPS}
        GTest::gmock_main tavrix_settings)
      add_test(NAME ${name} COMMAND ${name}_test)
      set_tests_properties(${name} PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()
