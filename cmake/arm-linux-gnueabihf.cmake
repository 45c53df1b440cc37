# Builds for 32-bit ARM Linux (armhf) on an x86-64 Debian machine, as cmake/aarch64-linux-gnu.cmake
# does for 64-bit ARM: clang, lld and llvm's archiver against the armhf multiarch libraries.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake ...

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(ZKT_TARGET arm-linux-gnueabihf)
# Debian's armhf baseline: ARMv7-A, VFPv3 with 16 double registers, hard-float calls, Thumb-2.
# Large-file offsets, so that files and volumes beyond 2 GiB are handled as in the 64-bit builds.
set(ZKT_TARGET_FLAGS "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb -D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/clang_cross.cmake)
