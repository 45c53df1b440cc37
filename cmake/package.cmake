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
