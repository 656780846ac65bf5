# CMake toolchain: cross-compile for Linux on 64-bit Arm, glibc 2.34 or newer, with zig (ziglang
# from the package index). The Python headers are given by path (Python_INCLUDE_DIR), since no
# target interpreter runs here; zig brings the target's libc headers and stubs itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(SEALWICK_ZIG_TARGET aarch64-linux-gnu.2.34)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64})
endif()
