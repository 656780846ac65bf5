# CMake toolchain: x86-64 Linux, glibc 2.34 or newer, with zig (ziglang from the package index).
set(SEALWICK_ZIG_TARGET x86_64-linux-gnu.2.34)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
