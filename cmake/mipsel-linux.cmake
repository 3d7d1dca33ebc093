# Toolchain file for the gateway: little-endian MIPS32 Linux.
#
# Out of the box it drives Debian's cross compiler (g++-mipsel-linux-gnu:
# MIPS32r2, glibc, hard float), which stands in for the gateway SDK's
# compiler on a development machine.  Target-only libraries (jsoncpp, Boost
# headers) come from a sysroot that scripts/cross-setup.sh unpacks into the
# build tree, and target executables run under qemu-user.
#
#   scripts/cross-setup.sh build-mips      (scripts/cross-check.sh build-mips proves it)
#   cmake -S . -B build-mips -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux.cmake
#
# Everything that ties this file to Debian is a cache setting, so the same file
# can point at an OpenWrt SDK toolchain, for instance:
#
#   -DORVANE_CROSS_PREFIX=/opt/sdk/staging_dir/toolchain-mipsel_24kc_gcc-12.3.0_musl/bin/mipsel-openwrt-linux-musl-
#   -DORVANE_SYSROOT=/opt/sdk/staging_dir/target-mipsel_24kc_musl
#   -DORVANE_TARGET_FLAGS="-march=mips32r2 -mtune=24kc -msoft-float"
#   -DORVANE_CROSS_LIBC_ROOT=                 (the SDK compiler knows its libc)
#   -DCMAKE_CROSSCOMPILING_EMULATOR=          (or a qemu with that libc's -L)
#
# The ABI flags are a setting because the float ABI must match the target's
# libc: Debian's mipsel port is hard float (FPXX), OpenWrt's MIPS targets are
# soft float.  On MIPS that choice is -mhard-float / -msoft-float (GCC has no
# -mfloat-abi for MIPS; that spelling is ARM's).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(ORVANE_CROSS_PREFIX "mipsel-linux-gnu-" CACHE STRING
    "Cross compiler prefix, optionally with a directory (PREFIXgcc, PREFIXg++)")

# try_compile projects re-read this file with their own CMAKE_BINARY_DIR, so a
# default built from CMAKE_BINARY_DIR would point elsewhere there; the settings
# below are forwarded to them instead.  A nested configure (a test that builds
# the project again in a scratch dir) must pass -DORVANE_SYSROOT on, or set
# the ORVANE_SYSROOT environment variable, for the same reason.
if(DEFINED ENV{ORVANE_SYSROOT})
  set(_orvane_sysroot_default "$ENV{ORVANE_SYSROOT}")
else()
  set(_orvane_sysroot_default "${CMAKE_BINARY_DIR}/sysroot")
endif()
set(ORVANE_SYSROOT "${_orvane_sysroot_default}" CACHE PATH
    "Target libraries and headers (unpacked by scripts/cross-setup.sh)")
unset(_orvane_sysroot_default)

set(ORVANE_TARGET_FLAGS "-march=mips32r2 -mhard-float" CACHE STRING
    "Target ABI flags for every compile and link (-march, -mhard-float/-msoft-float, ...)")

# Where the cross compiler's own libc, libstdc++ and libgcc_s live.  Debian
# keeps them outside the sysroot, in /usr/<triplet>; this is also the prefix
# qemu needs to find ld.so.1 and those libraries.
set(ORVANE_CROSS_LIBC_ROOT "/usr/mipsel-linux-gnu" CACHE PATH
    "Run-time root of the cross compiler's libc (empty when the compiler uses ORVANE_SYSROOT)")

# Debian's -dev packages install into multiarch directories (usr/lib/<triplet>).
# CMake only infers that from the compiler's implicit link directories, which
# for a cross compiler outside the sysroot don't mention it.
string(REGEX REPLACE "^.*/" "" _orvane_triplet "${ORVANE_CROSS_PREFIX}")
string(REGEX REPLACE "-$" "" _orvane_triplet "${_orvane_triplet}")
set(ORVANE_LIBRARY_ARCHITECTURE "${_orvane_triplet}" CACHE STRING
    "Multiarch subdirectory searched under the sysroot's lib directories")
unset(_orvane_triplet)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
     ORVANE_CROSS_PREFIX ORVANE_SYSROOT ORVANE_TARGET_FLAGS
     ORVANE_CROSS_LIBC_ROOT ORVANE_LIBRARY_ARCHITECTURE)

set(CMAKE_C_COMPILER "${ORVANE_CROSS_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${ORVANE_CROSS_PREFIX}g++")

set(CMAKE_C_FLAGS_INIT "${ORVANE_TARGET_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ORVANE_TARGET_FLAGS}")
# The sysroot's libraries need libraries of their own (prometheus-cpp needs
# libatomic, say) that nothing names on the link line; the linker looks for
# those only where -rpath-link says, as the cross linker's own search path is
# the compiler's libc root.
set(_orvane_link_flags "${ORVANE_TARGET_FLAGS}")
foreach(_d "${ORVANE_SYSROOT}/lib/${ORVANE_LIBRARY_ARCHITECTURE}" "${ORVANE_SYSROOT}/usr/lib/${ORVANE_LIBRARY_ARCHITECTURE}")
  string(APPEND _orvane_link_flags " -Wl,-rpath-link,${_d}")
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_orvane_link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_orvane_link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_orvane_link_flags}")
unset(_orvane_link_flags)

if(ORVANE_LIBRARY_ARCHITECTURE)
  set(CMAKE_LIBRARY_ARCHITECTURE "${ORVANE_LIBRARY_ARCHITECTURE}")
endif()

# A -dev package's architecture-dependent headers (OpenSSL's opensslconf.h)
# sit in the multiarch include directory, which a native compiler searches
# by itself and the cross compiler, not looking in the sysroot, does not.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${ORVANE_SYSROOT}/usr/include/${ORVANE_LIBRARY_ARCHITECTURE}")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${ORVANE_SYSROOT}/usr/include/${ORVANE_LIBRARY_ARCHITECTURE}")

# Deliberately not CMAKE_SYSROOT: that would hand --sysroot to the compiler,
# and Debian's cross compiler then loses its libc, which is not in the unpacked
# sysroot.  The sysroot here is only a place for find_* to look.  For an SDK
# whose staging dir holds the libc too, -DCMAKE_SYSROOT=... can be added.
set(CMAKE_FIND_ROOT_PATH "${ORVANE_SYSROOT}")
if(ORVANE_CROSS_LIBC_ROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH "${ORVANE_CROSS_LIBC_ROOT}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read the target's .pc files and prefix their paths with the
# sysroot, never fall back to the machine's own /usr/lib/pkgconfig.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ORVANE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${ORVANE_SYSROOT}/usr/lib/${ORVANE_LIBRARY_ARCHITECTURE}/pkgconfig:${ORVANE_SYSROOT}/usr/lib/pkgconfig:${ORVANE_SYSROOT}/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# Running target programs (tests, gtest_discover_tests) on the development
# machine.  -L makes qemu look up absolute paths the guest opens under the
# prefix first and fall back to the real path, which is how the guest ld.so
# finds /lib/ld.so.1 and libc while build-tree and sysroot paths still resolve
# as they are.  The guest inherits qemu's environment, so LD_LIBRARY_PATH is
# set explicitly: it replaces any host value (x86 directories the target
# ld.so would only trip over) and adds the sysroot's libraries, which build-tree
# RPATHs already cover for linked targets but not for anything loaded by name.
# Empty the setting on a real target, or to build without running tests.
find_program(ORVANE_QEMU NAMES qemu-mipsel qemu-mipsel-static
             DOC "qemu-user binary for little-endian MIPS32")
if(ORVANE_QEMU)
  set(_orvane_ld_path "")
  foreach(_d "${ORVANE_SYSROOT}/lib/${ORVANE_LIBRARY_ARCHITECTURE}"
             "${ORVANE_SYSROOT}/usr/lib/${ORVANE_LIBRARY_ARCHITECTURE}"
             "${ORVANE_SYSROOT}/lib" "${ORVANE_SYSROOT}/usr/lib")
    string(APPEND _orvane_ld_path ":${_d}")
  endforeach()
  string(SUBSTRING "${_orvane_ld_path}" 1 -1 _orvane_ld_path)
  set(_orvane_emulator "${ORVANE_QEMU}")
  if(ORVANE_CROSS_LIBC_ROOT)
    list(APPEND _orvane_emulator -L "${ORVANE_CROSS_LIBC_ROOT}")
  endif()
  list(APPEND _orvane_emulator -E "LD_LIBRARY_PATH=${_orvane_ld_path}")
  set(CMAKE_CROSSCOMPILING_EMULATOR "${_orvane_emulator}" CACHE STRING
      "Runs target programs on the build machine (;-separated command); empty on a real target")
  unset(_orvane_emulator)
  unset(_orvane_ld_path)
endif()
