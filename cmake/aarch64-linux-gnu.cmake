# Builds for 64-bit ARM Linux on an x86-64 Debian machine, with clang for a target triple, lld and
# llvm's archiver against the arm64 multiarch libraries (Debian's cross g++ conflicts with
# g++-multilib). The programs run under qemu-user, which ctest starts them through:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ZKT_TARGET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/clang_cross.cmake)
