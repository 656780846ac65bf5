# Shared part of the zig toolchain files: zig's clang with its own glibc stubs and a static libc++,
# so a module built here needs only libc (and the loader) and nothing newer than the glibc in
# SEALWICK_ZIG_TARGET. Set SEALWICK_ZIG_TARGET (arch-linux-gnu.2.NN) before including this.
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/c++ -target ${SEALWICK_ZIG_TARGET})
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig/ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig/ranlib CACHE FILEPATH "" FORCE)
set(SEALWICK_ZIG ON)
