# Builds for 32-bit x86 on a 64-bit Debian machine, with the multilib compilers and the i386
# development packages installed beside the 64-bit ones:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux-gnu.cmake ...
# The programs run on the build machine itself, so this is not declared a cross build: tests are
# discovered and run as they are.

set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# Floating point in SSE registers, as on the original host's 32-bit Intel platform, rather than
# in the x87 unit, whose wider intermediate results round differently (0.015 * 1000 truncates to
# 14 there). Large-file offsets, so that a 32-bit build handles files and volumes beyond 2 GiB as
# the 64-bit build does.
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_INIT "-m32 -msse2 -mfpmath=sse -D_FILE_OFFSET_BITS=64")
endforeach()
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-m32")
endforeach()

# pkg-config reads the i386 folders only, never the 64-bit ones.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
