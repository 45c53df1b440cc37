# The date a build gives what it makes (the man page's date, the package's changelog and the
# times of the package's files): SOURCE_DATE_EPOCH when set, else the time of the checkout's last
# commit, so that building one commit again, anywhere, makes the same files.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ZKT_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE ZKT_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0)
      set(ZKT_SOURCE_DATE_EPOCH "")
    endif()
    # A new commit or checkout moves the date, so the build configures itself again when the
    # checkout's record of where HEAD has been changes.
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --absolute-git-dir
      OUTPUT_VARIABLE git_folder OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0 AND EXISTS ${git_folder}/logs/HEAD)
      set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_folder}/logs/HEAD)
    endif()
  endif()
endif()
# string(TIMESTAMP) reads the variable from the environment; without a commit (a copy of the
# sources outside git) the dates are the time of configuring.
if(ZKT_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} ${ZKT_SOURCE_DATE_EPOCH})
else()
  set(ZKT_SOURCE_DATE_EPOCH "")
endif()
