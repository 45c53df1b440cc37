# The Debian package of the installed layout (cpack -G DEB, as scripts/package runs it): zkthost,
# the plug-in, the platform library and its frameworks, the man page and the bash completion.
# Its dependencies are what dpkg-shlibdeps finds the binaries linked against.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zkt)
# Whoever builds packages for others sets the maintainer: the default address is no one's.
set(ZKT_PACKAGE_MAINTAINER "zkt developers <zkt@example.org>" CACHE STRING
  "The Maintainer of the Debian package: NAME <ADDRESS>")
set(CPACK_PACKAGE_VENDOR "zkt developers")
set(CPACK_PACKAGE_CONTACT "${ZKT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "utility plug-in with a host of its own and the zkthost command")
set(CPACK_PACKAGE_DESCRIPTION
  "A utility plug-in for the runtime of a BASIC-like development\n\
environment, a host that loads it and keeps a ledger of its references,\n\
stand-ins for the platform services it calls, and zkthost, which calls\n\
the plug-in's methods from the command line.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# zkt_library_dependency(OUT LIBRARY_FILE LIBRARY SOVERSION): the dependency that the Debian
# package holding LIBRARY_FILE declares for its library LIBRARY of major version SOVERSION (the
# line of its shlibs file, which is what dpkg-shlibdeps falls back on), or nothing without dpkg.
function(zkt_library_dependency out library_file library soversion)
  set(${out} "" PARENT_SCOPE)
  get_filename_component(real "${library_file}" REALPATH)
  execute_process(COMMAND dpkg-query -S "${real}" OUTPUT_VARIABLE owner RESULT_VARIABLE status
    ERROR_QUIET)
  # "libicu72:amd64: /usr/lib/...", or without the architecture for a package of all of them.
  if(NOT status EQUAL 0 OR NOT owner MATCHES "^([^:, ]+(:[a-z0-9]+)?): ")
    message(WARNING "no Debian package holds ${real}: the package will not depend on ${library}")
    return()
  endif()
  set(package ${CMAKE_MATCH_1})
  execute_process(COMMAND dpkg-query --control-show ${package} shlibs OUTPUT_VARIABLE shlibs
    RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND shlibs MATCHES "(^|\n)${library} ${soversion} ([^\n]+)")
    set(${out} "${CMAKE_MATCH_2}" PARENT_SCOPE)
  else()
    message(WARNING "${package} declares no dependency for ${library}: the package will not depend on it")
  endif()
endfunction()

# The platform library opens ICU and libblkid when it first needs them instead of linking them
# (platform/loaded_library.h), so they are in no binary's list of needed libraries and
# dpkg-shlibdeps cannot find them; the package names them itself, the same way. ICU's major
# version is the one of the headers built against.
string(REGEX MATCH "^[0-9]+" zkt_icu_major "${ICU_VERSION}")
get_filename_component(zkt_icu_folder "${ICU_UC_LIBRARY}" DIRECTORY)
zkt_library_dependency(zkt_icu_dependency "${zkt_icu_folder}/libicuuc.so.${zkt_icu_major}" libicuuc
  ${zkt_icu_major})
zkt_library_dependency(zkt_blkid_dependency "${BLKID_LIBRARY_DIRS}/libblkid.so.1" libblkid 1)
set(zkt_opened_dependencies ${zkt_icu_dependency} ${zkt_blkid_dependency})
list(JOIN zkt_opened_dependencies ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# The platform library is the package's own, found by $ORIGIN; dpkg-shlibdeps is told where.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/platform)
# The package's architecture is the build's, not the build machine's.
if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "aarch64-linux-gnu")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()
set(CPACK_STRIP_FILES ON)

# The package's files carry the time of the last commit, not of packing: cpack reads
# SOURCE_DATE_EPOCH from its environment, which this file, read by cpack, sets when it is unset.
set(zkt_cpack_config "")
if(ZKT_SOURCE_DATE_EPOCH)
  string(APPEND zkt_cpack_config
    "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} ${ZKT_SOURCE_DATE_EPOCH})\nendif()\n")
endif()
# A package for another architecture than the build machine's: dpkg-shlibdeps, which cpack runs,
# reads its programs with that architecture's objdump and finds its libraries' packages there,
# as DEB_HOST_ARCH tells it.
if(CMAKE_CROSSCOMPILING AND CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  string(APPEND zkt_cpack_config "set(ENV{DEB_HOST_ARCH} ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})\n")
endif()
if(zkt_cpack_config)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack_source_date.cmake)
  file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "${zkt_cpack_config}")
endif()

# What a Debian package carries beside the program: its copyright and its changelog, dated as
# the last commit (cmake/source_date.cmake).
string(TIMESTAMP ZKT_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
  COMMAND ${ZKT_GZIP} -9 -n -c ${PROJECT_BINARY_DIR}/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/changelog)
add_custom_target(zkt_package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# lintian's tags that are not faults of the package, each with its reason, where lintian reads them.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME zkt)
include(CPack)
