# Toolchain file for a camera's ARM CPU: 32-bit (armhf, ARMv7-A with VFPv3-D16, hard float)
# or 64-bit (arm64, ARMv8-A), GCC or Clang, against a sysroot that holds the target's C
# library, C++ runtime and the SDK's dependencies (scripts/cross-sysroot.sh makes one from
# Debian 12; a Buildroot or Yocto build names its own staging directory).
#
#   cmake -S . -B build/arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux.cmake \
#         -DEK_TARGET_ARCH=armhf -DEK_SYSROOT=/path/to/sysroot [-DEK_CROSS_COMPILER=clang]
#         [-DEK_CROSS_PREFIX=arm-buildroot-linux-gnueabihf-]
#
# Where qemu-user is installed, the tests run under it (CMAKE_CROSSCOMPILING_EMULATOR).
set(EK_TARGET_ARCH "armhf" CACHE STRING "Target CPU: armhf (32-bit) or arm64 (64-bit)")
set(EK_SYSROOT "" CACHE PATH "Root of the target's C library and dependencies")
set(EK_CROSS_COMPILER "gcc" CACHE STRING "gcc or clang")
# try_compile projects read this file again: they get the same choices.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EK_TARGET_ARCH EK_SYSROOT EK_CROSS_COMPILER EK_CROSS_PREFIX)

if(EK_TARGET_ARCH STREQUAL "armhf")
    set(CMAKE_SYSTEM_PROCESSOR arm)
    set(ek_triplet arm-linux-gnueabihf)
    set(ek_qemu qemu-arm)
    set(ek_clang_flags "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
elseif(EK_TARGET_ARCH STREQUAL "arm64")
    set(CMAKE_SYSTEM_PROCESSOR aarch64)
    set(ek_triplet aarch64-linux-gnu)
    set(ek_qemu qemu-aarch64)
    set(ek_clang_flags "")
else()
    message(FATAL_ERROR "EK_TARGET_ARCH must be armhf or arm64, not '${EK_TARGET_ARCH}'")
endif()
if(NOT EK_SYSROOT OR NOT EXISTS "${EK_SYSROOT}/usr/include")
    message(FATAL_ERROR "EK_SYSROOT must name the target's root (with usr/include): '${EK_SYSROOT}'")
endif()
if(NOT DEFINED EK_CROSS_PREFIX OR EK_CROSS_PREFIX STREQUAL "")
    set(EK_CROSS_PREFIX "${ek_triplet}-")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSROOT "${EK_SYSROOT}")
set(CMAKE_LIBRARY_ARCHITECTURE ${ek_triplet})

if(EK_CROSS_COMPILER STREQUAL "clang")
    set(CMAKE_C_COMPILER clang)
    set(CMAKE_CXX_COMPILER clang++)
    set(CMAKE_C_COMPILER_TARGET ${ek_triplet})
    set(CMAKE_CXX_COMPILER_TARGET ${ek_triplet})
    set(CMAKE_C_FLAGS_INIT "${ek_clang_flags}")
    set(CMAKE_CXX_FLAGS_INIT "${ek_clang_flags}")
    # The cross binutils' linker, which knows the target's emulation.
    set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=bfd --ld-path=/usr/bin/${EK_CROSS_PREFIX}ld")
    set(CMAKE_AR ${EK_CROSS_PREFIX}ar CACHE FILEPATH "")
    set(CMAKE_RANLIB ${EK_CROSS_PREFIX}ranlib CACHE FILEPATH "")
elseif(EK_CROSS_COMPILER STREQUAL "gcc")
    set(CMAKE_C_COMPILER ${EK_CROSS_PREFIX}gcc)
    set(CMAKE_CXX_COMPILER ${EK_CROSS_PREFIX}g++)
else()
    message(FATAL_ERROR "EK_CROSS_COMPILER must be gcc or clang, not '${EK_CROSS_COMPILER}'")
endif()

# Headers and libraries from the sysroot only; programs (openssl, python) from the host.
set(CMAKE_FIND_ROOT_PATH "${EK_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${EK_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${EK_SYSROOT}/usr/lib/${ek_triplet}/pkgconfig:${EK_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(EK_QEMU ${ek_qemu})
if(EK_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${EK_QEMU} -L ${EK_SYSROOT})
endif()
