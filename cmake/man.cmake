# Manual pages, generated at build time: bcsp(1) from the program's own --help (help2man),
# libbcsp(3) from man/libbcsp.3.scd (scdoc). Installed gzip-compressed, as Debian wants them.
# Without the tools (or when the program cannot run here, as in a cross build) no page is
# made and a note says so.
find_program(BCSP_HELP2MAN help2man)
find_program(BCSP_SCDOC scdoc)
find_program(BCSP_GZIP gzip)
set(BCSP_MAN_DIR ${PROJECT_BINARY_DIR}/man)

if(BCSP_SCDOC AND BCSP_GZIP)
  add_custom_command(OUTPUT ${BCSP_MAN_DIR}/libbcsp.3.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BCSP_MAN_DIR}
    COMMAND ${BCSP_SCDOC} < ${PROJECT_SOURCE_DIR}/man/libbcsp.3.scd > ${BCSP_MAN_DIR}/libbcsp.3
    COMMAND ${BCSP_GZIP} -9nf ${BCSP_MAN_DIR}/libbcsp.3
    DEPENDS ${PROJECT_SOURCE_DIR}/man/libbcsp.3.scd VERBATIM)
  add_custom_target(bcsp_man3 ALL DEPENDS ${BCSP_MAN_DIR}/libbcsp.3.gz)
  install(FILES ${BCSP_MAN_DIR}/libbcsp.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
    COMPONENT bcsp)
else()
  message(STATUS "scdoc or gzip not found: libbcsp(3) is not made")
endif()

if(TARGET bcsp_cli AND BCSP_HELP2MAN AND BCSP_GZIP AND NOT CMAKE_CROSSCOMPILING)
  add_custom_command(OUTPUT ${BCSP_MAN_DIR}/bcsp.1.gz
    COMMAND ${CMAKE_COMMAND} -DBCSP=$<TARGET_FILE:bcsp_cli> -DHELP2MAN=${BCSP_HELP2MAN}
      -DGZIP=${BCSP_GZIP} -DINCLUDE=${PROJECT_SOURCE_DIR}/man/bcsp.1.include
      -DVERSION=${PROJECT_VERSION} -DOUT=${BCSP_MAN_DIR}/bcsp.1
      -P ${PROJECT_SOURCE_DIR}/man/make_bcsp_man.cmake
    DEPENDS bcsp_cli ${PROJECT_SOURCE_DIR}/man/bcsp.1.include
      ${PROJECT_SOURCE_DIR}/man/make_bcsp_man.cmake VERBATIM)
  add_custom_target(bcsp_man1 ALL DEPENDS ${BCSP_MAN_DIR}/bcsp.1.gz)
  install(FILES ${BCSP_MAN_DIR}/bcsp.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT tools)
elseif(TARGET bcsp_cli)
  message(STATUS "help2man or gzip not found (or cross build): bcsp(1) is not made")
endif()
