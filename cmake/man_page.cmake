# zkthost(1), made from the manual docs/zkthost.md at build time by our own converter, so the
# page and the manual cannot say different things. The page is compressed as Debian installs
# man pages; the uncompressed zkthost.1 stays in the build folder for reading with man -l.
find_program(ZKT_AWK awk REQUIRED)
find_program(ZKT_GZIP gzip REQUIRED)
set(ZKT_MANUAL ${PROJECT_SOURCE_DIR}/docs/zkthost.md)
set(ZKT_MAN_CONVERTER ${PROJECT_SOURCE_DIR}/cmake/markdown_to_man.awk)
set(ZKT_MAN_PAGE ${PROJECT_BINARY_DIR}/zkthost.1)
# The date of the page is that of the last commit (cmake/source_date.cmake).
string(TIMESTAMP ZKT_MAN_DATE "%Y-%m-%d" UTC)
add_custom_command(
  OUTPUT ${ZKT_MAN_PAGE} ${ZKT_MAN_PAGE}.gz
  COMMAND ${ZKT_AWK} -v name=zkthost -v section=1 -v date=${ZKT_MAN_DATE}
          -v "version=zkt ${PROJECT_VERSION}" -f ${ZKT_MAN_CONVERTER} ${ZKT_MANUAL} > ${ZKT_MAN_PAGE}
  COMMAND ${ZKT_GZIP} -9 -n -c ${ZKT_MAN_PAGE} > ${ZKT_MAN_PAGE}.gz
  DEPENDS ${ZKT_MANUAL} ${ZKT_MAN_CONVERTER}
  COMMENT "Making the zkthost(1) man page from docs/zkthost.md")
add_custom_target(zkt_man_page ALL DEPENDS ${ZKT_MAN_PAGE} ${ZKT_MAN_PAGE}.gz)
