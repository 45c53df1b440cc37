# What the ARM toolchain files share: clang for the target triple ZKT_TARGET, with ZKT_TARGET_FLAGS,
# linked by lld against the multiarch libraries of the build machine's own root, and programs run
# under qemu-user (-L / finds the target's dynamic loader and libraries where multiarch puts them).

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${ZKT_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${ZKT_TARGET})
set(CMAKE_AR llvm-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB llvm-ranlib CACHE FILEPATH "ranlib")
# The package's binaries are stripped by a tool that reads ARM objects.
set(CMAKE_STRIP llvm-strip CACHE FILEPATH "strip")
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_INIT "${ZKT_TARGET_FLAGS}")
endforeach()
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld")
endforeach()

string(REGEX REPLACE "-.*" "" zkt_qemu_cpu ${ZKT_TARGET})
if(zkt_qemu_cpu STREQUAL "aarch64")
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
endif()

# Libraries and headers of the target's multiarch folders only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
