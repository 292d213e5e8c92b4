# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix thread model).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DTAVRIX_MINGW_PREFIX=<dir> ...
#
# TAVRIX_MINGW_PREFIX is the folder holding the cross-built static libraries
# (scripts/windows/build-deps.sh prints it). Libraries are found only there; programs run
# on the build machine. Test programs run under wine through scripts/windows/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TAVRIX_MINGW_TRIPLET x86_64-w64-mingw32)

# The posix names, not the plain ones: the plain names follow an alternative that
# installing any -win32 package flips, and the win32 model has no std::mutex.
set(CMAKE_C_COMPILER ${TAVRIX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVRIX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVRIX_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${TAVRIX_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TAVRIX_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

if(NOT TAVRIX_MINGW_PREFIX AND DEFINED ENV{TAVRIX_MINGW_PREFIX})
  set(TAVRIX_MINGW_PREFIX "$ENV{TAVRIX_MINGW_PREFIX}")
endif()
if(NOT TAVRIX_MINGW_PREFIX)
  message(FATAL_ERROR "set TAVRIX_MINGW_PREFIX to the cross-built library folder")
endif()
set(TAVRIX_MINGW_PREFIX "${TAVRIX_MINGW_PREFIX}" CACHE PATH "Cross-built static libraries")
# try_compile projects get a fresh cache; hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRIX_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH "${TAVRIX_MINGW_PREFIX}")
set(CMAKE_PREFIX_PATH "${TAVRIX_MINGW_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the prefix; its .pc files carry absolute paths.
set(ENV{PKG_CONFIG_LIBDIR} "${TAVRIX_MINGW_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Everything static: the executables import system DLLs only.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${TAVRIX_MINGW_PREFIX}")
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -fstack-protector-strong")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -fstack-protector-strong")

# Test programs (add_test with a target as command) run under wine.
get_filename_component(_tavrix_repo "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_tavrix_repo}/scripts/windows/wine-run.sh")
