# The installed layout, whose parts find one another relative to where they are, so that the
# prefix can be moved as a whole. Nothing but zkthost lies outside the project's own folder
# lib/zkt, so an install puts no library in the machine's library folder, and a Debian package
# is this same layout under /usr:
#   bin/zkthost                         finds lib/zkt/ by $ORIGIN, and the plug-in there
#   lib/zkt/libzkt_platform.so          finds its Frameworks folder beside itself
#   lib/zkt/Frameworks/NAME.framework/NAME
#   lib/zkt/zkt_plugin.so               finds libzkt_platform.so beside itself by $ORIGIN
#   lib/zkt/zkt_plugin.so.validation    zkthost validate's profile of the plug-in
# (lib is the platform's library folder name, CMAKE_INSTALL_LIBDIR: on a multiarch system such as
# Debian the architecture's own folder, lib/x86_64-linux-gnu, where the machine's libraries of
# that word size lie and where a package's libraries are expected; ldconfig is never needed.)
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)

foreach(dir CMAKE_INSTALL_BINDIR CMAKE_INSTALL_LIBDIR)
  if(IS_ABSOLUTE "${${dir}}")
    message(FATAL_ERROR "${dir} must be relative to the prefix for the install to move as a whole")
  endif()
endforeach()

set(ZKT_INSTALL_OWNDIR ${CMAKE_INSTALL_LIBDIR}/zkt)
set(ZKT_INSTALL_FRAMEWORKSDIR ${ZKT_INSTALL_OWNDIR}/Frameworks)

# $ORIGIN-relative paths from one installed folder to another.
function(zkt_origin_path out from to)
  file(RELATIVE_PATH relative "/${from}" "/${to}")
  string(REGEX REPLACE "/$" "" relative "${relative}")
  if(relative STREQUAL "")
    set(${out} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${out} "$ORIGIN/${relative}" PARENT_SCOPE)
  endif()
endfunction()

zkt_origin_path(bin_to_own ${CMAKE_INSTALL_BINDIR} ${ZKT_INSTALL_OWNDIR})

# zkt_strip_installed(FILE): an install/strip or a package strips the installed FILE (relative to
# the prefix) of its symbols and of the .comment section, which names the compiler that built
# each object and is of no use at run time (lintian's binary-has-unneeded-section).
function(zkt_strip_installed file)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP AND NOT \"${CMAKE_STRIP}\" STREQUAL \"\")
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\" COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endfunction()

# zkt_install_with_search_path(TARGET DESTINATION MODE SEARCH_PATH): installs the binary of TARGET,
# executable (MODE PROGRAM) or a loadable module read and mapped but never run (MODE MODULE, not
# executable, as Debian installs shared objects), and gives the installed copy SEARCH_PATH in place
# of the build folder's.
#
# install(TARGETS) with INSTALL_RPATH would have CMake pad the build tree's search path with
# colons, to leave room for rewriting it in the installed copy; every padding colon makes an empty
# entry, which the dynamic linker takes as the working directory. The room is made here with a
# second entry naming the build's platform folder again with trailing slashes ("<folder>///"),
# and only when the build's search path is shorter than SEARCH_PATH. The dynamic linker drops
# trailing slashes and then an entry it already has, so the folder is searched once; "<folder>/."
# would be searched a second time, with a dozen failed opens, for every system library. The build's search path is relative to the
# binary ($ORIGIN), never the build folder's own path: the rewritten entry keeps the old one's
# length, so that a build folder's path would leave its length in the installed binary, and two
# builds of one commit in two folders would differ.
function(zkt_install_with_search_path target destination mode search_path)
  get_target_property(output_folder ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(mode STREQUAL "MODULE")
    get_target_property(output_folder ${target} LIBRARY_OUTPUT_DIRECTORY)
  endif()
  file(RELATIVE_PATH to_platform "${output_folder}" "${PROJECT_BINARY_DIR}/platform")
  set(platform_folder "$ORIGIN/${to_platform}")
  set(build_path ${platform_folder})
  string(LENGTH "${search_path}" needed)
  string(LENGTH "${platform_folder}" length)
  if(length LESS needed)
    set(again "${platform_folder}/")
    math(EXPR length "${length} * 2 + 2")
    while(length LESS needed)
      string(APPEND again "/")
      math(EXPR length "${length} + 1")
    endwhile()
    list(APPEND build_path ${again})
  endif()
  set_target_properties(${target} PROPERTIES BUILD_RPATH "${build_path}")
  if(mode STREQUAL "MODULE")
    install(FILES $<TARGET_FILE:${target}> DESTINATION ${destination})
  else()
    install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${destination})
  endif()
  install(CODE "
    set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\")
    file(READ_ELF \"\${installed}\" RUNPATH old)
    string(REPLACE \";\" \":\" old \"\${old}\")
    if(NOT old STREQUAL \"${search_path}\")
      file(RPATH_CHANGE FILE \"\${installed}\" OLD_RPATH \"\${old}\" NEW_RPATH \"${search_path}\")
    endif()")
  # install(PROGRAMS) and install(FILES) are not stripped by an install/strip or a package the way
  # install(TARGETS) is.
  zkt_strip_installed(${destination}/$<TARGET_FILE_NAME:${target}>)
endfunction()

# zkthost's own way to the installed plug-in, when none lies beside it as in the build folder.
file(RELATIVE_PATH bin_to_plugin "/${CMAKE_INSTALL_BINDIR}" "/${ZKT_INSTALL_OWNDIR}/zkt_plugin.so")
target_compile_definitions(zkthost PRIVATE ZKT_INSTALLED_PLUGIN_FROM_BINDIR="${bin_to_plugin}")

zkt_install_with_search_path(zkthost ${CMAKE_INSTALL_BINDIR} PROGRAM "${bin_to_own}")
install(TARGETS zkt_platform LIBRARY DESTINATION ${ZKT_INSTALL_OWNDIR})
zkt_strip_installed(${ZKT_INSTALL_OWNDIR}/$<TARGET_FILE_NAME:zkt_platform>)
zkt_install_with_search_path(zkt_plugin ${ZKT_INSTALL_OWNDIR} MODULE "$ORIGIN")
install(FILES ${PROJECT_SOURCE_DIR}/plugin/zkt_plugin.so.validation DESTINATION ${ZKT_INSTALL_OWNDIR})
foreach(framework zkt_framework_application_services zkt_framework_carbon)
  get_target_property(name ${framework} OUTPUT_NAME)
  install(TARGETS ${framework} LIBRARY DESTINATION ${ZKT_INSTALL_FRAMEWORKSDIR}/${name}.framework)
  zkt_strip_installed(${ZKT_INSTALL_FRAMEWORKSDIR}/${name}.framework/${name})
endforeach()

# The man page and the bash completion, where man and bash-completion look for them.
include(${CMAKE_CURRENT_LIST_DIR}/man_page.cmake)
install(FILES ${ZKT_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zkthost-completion.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zkthost)
