# Shared part of the router CPU toolchains. Expects SR_CROSS_TRIPLET (GNU
# triplet, e.g. aarch64-linux-gnu) and SR_CROSS_QEMU (qemu-user program).
#
# Compilers: Debian's cross compilers (g++-<triplet>), whose C library lives
# in /usr/<triplet>. Libraries: a sysroot of the target's Debian -dev packages
# unpacked by scripts/cross-build.sh (default build-cross/<arch>/sysroot in the
# source tree; SR_CROSS_SYSROOT in the environment overrides it). Unit tests
# run under qemu-user.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${SR_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SR_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${SR_CROSS_TRIPLET})

if(DEFINED ENV{SR_CROSS_SYSROOT})
  set(SR_CROSS_SYSROOT "$ENV{SR_CROSS_SYSROOT}")
else()
  get_filename_component(SR_CROSS_SYSROOT
    "${CMAKE_CURRENT_LIST_DIR}/../../build-cross/${CMAKE_SYSTEM_PROCESSOR}/sysroot" ABSOLUTE)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${SR_CROSS_TRIPLET} ${SR_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the target, with the sysroot in front of its paths.
set(ENV{PKG_CONFIG_LIBDIR}
    "${SR_CROSS_SYSROOT}/usr/lib/${SR_CROSS_TRIPLET}/pkgconfig:${SR_CROSS_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${SR_CROSS_SYSROOT}")

# Headers used without a CMake target (cpp-httplib) and the libraries' own
# dependencies at link time.
set(_sr_libdirs "${SR_CROSS_SYSROOT}/usr/lib/${SR_CROSS_TRIPLET}:${SR_CROSS_SYSROOT}/lib/${SR_CROSS_TRIPLET}")
set(CMAKE_CXX_FLAGS_INIT
    "-isystem ${SR_CROSS_SYSROOT}/usr/include -isystem ${SR_CROSS_SYSROOT}/usr/include/${SR_CROSS_TRIPLET}")
set(CMAKE_C_FLAGS_INIT "${CMAKE_CXX_FLAGS_INIT}")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-L${SR_CROSS_SYSROOT}/usr/lib/${SR_CROSS_TRIPLET} -Wl,-rpath-link,${_sr_libdirs}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")

# Programs of the build run under qemu-user with the target's C library and the
# sysroot's shared libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${SR_CROSS_QEMU} -L /usr/${SR_CROSS_TRIPLET} -E LD_LIBRARY_PATH=${_sr_libdirs})
# Test lists are read when the tests run, not at build time.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
