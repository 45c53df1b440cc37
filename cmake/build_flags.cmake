# The flags of every build beyond warnings and sanitizers: the hardening Debian gives its own
# packages, and builds that do not depend on the folder they are made in.

# Fortified string and memory functions (checked where the compiler knows an object's size) and
# the stack protector, as dpkg-buildflags gives them. The fortified functions need optimisation,
# and the sanitizers (of the sanitizer builds and the fuzz targets) check the same accesses in
# their own way, which the fortified copies would hide from them, so those builds go without.
if(NOT ZKT_SANITIZE AND NOT ZKT_BUILD_FUZZ)
  add_compile_options(
    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>"
    -fstack-protector-strong)
endif()
# Relocations made read-only after loading, with every symbol bound then (the plug-in host binds
# a module's symbols at once anyway).
add_link_options(LINKER:-z,relro LINKER:-z,now)
# Relative relocations packed into a bitmap (DT_RELR): the loader applies them from a table a
# fraction of the size, which shortens every start.
# GNU ld has it from 2.38; the lld the ARM builds link with (14) takes it with a warning and
# packs nothing, so it is given to GNU ld only.
if(NOT CMAKE_EXE_LINKER_FLAGS MATCHES "-fuse-ld=lld")
  add_link_options(LINKER:-z,pack-relative-relocs)
endif()

# The checkout's own path never reaches a binary: file names in assertions and debug information
# are written relative to the top of the checkout, and the build tree's search paths relative to
# the binary, so that two builds of one commit in two folders are the same bytes.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
