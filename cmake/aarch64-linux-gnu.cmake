# Cross build for 64-bit ARM (aarch64, Debian's arm64) on an x86-64 Debian
# host: Debian's cross compiler (g++-aarch64-linux-gnu) and the :arm64 forms
# of the libraries, installed beside the host's by `scripts/bootstrap --arm64`.
#
# The :arm64 libraries live in /usr/lib/aarch64-linux-gnu, which the cross
# compiler and CMake (through CMAKE_LIBRARY_ARCHITECTURE) search on their own.
# One development package cannot be installed for both architectures at once
# (libcctz-dev: it would replace the host's); bootstrap unpacks its arm64 form
# into TARVOK_CROSS_ROOT instead, searched before the host's directories.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

if(NOT TARVOK_CROSS_ROOT)
  set(TARVOK_CROSS_ROOT /opt/tarvok-agent/cross/arm64)
endif()
if(NOT EXISTS ${TARVOK_CROSS_ROOT}/libcctz-dev.version)
  message(FATAL_ERROR "${TARVOK_CROSS_ROOT} holds no arm64 libcctz-dev: run scripts/bootstrap --arm64 "
                      "(as root) for the cross compiler, the emulator and the arm64 libraries")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVOK_CROSS_ROOT)
set(CMAKE_FIND_ROOT_PATH ${TARVOK_CROSS_ROOT})
# Libraries, headers and packages: the private root first, then the host's
# (its arm64 directories come first there). Programs are the host's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# pkg-config reads the arm64 libraries' files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Test binaries (ctest, and gtest_discover_tests listing them) run under
# user-mode emulation, with the arm64 loader and C library of multiarch
# (libc6:arm64, which the :arm64 libraries bring). Not with -L
# /usr/aarch64-linux-gnu: the cross toolchain's loader found there would
# still load the multiarch C library, the loader's first choice, and a loader
# and C library of two builds hang the first thread that starts.
find_program(TARVOK_QEMU_AARCH64 qemu-aarch64-static)
if(TARVOK_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVOK_QEMU_AARCH64})
endif()
