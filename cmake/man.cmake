# Manual pages, made at build time with scdoc from man/*.scd: bcsp(1) and libbcsp(3), plus
# one libbcsp(3) name per exported function of bcsp.h (symbolic links, as Debian prefers to
# .so pages), so that `man OpenCommPort` finds it. Installed gzip-compressed. The pages are
# part of the default build and of every target that installs them (bcsp_cli depends on
# them), so `cmake --install` works after a build of the program alone.
find_program(BCSP_SCDOC scdoc)
find_program(BCSP_GZIP gzip)
set(BCSP_MAN_DIR ${PROJECT_BINARY_DIR}/man)

# The exported functions, read from the header itself so that a new one gets its name.
include(${PROJECT_SOURCE_DIR}/cmake/api_functions.cmake)
bcsp_api_functions(BCSP_API_FUNCTIONS ${PROJECT_SOURCE_DIR}/include/bcsp/bcsp.h)

if(NOT BCSP_SCDOC OR NOT BCSP_GZIP)
  message(STATUS "scdoc or gzip not found: the manual pages are not made")
  return()
endif()

# bcsp_man(PAGE SECTION COMPONENT): man/PAGE.SECTION.scd -> BCSP_MAN_DIR/PAGE.SECTION.gz
function(bcsp_man page section component)
  set(out ${BCSP_MAN_DIR}/${page}.${section})
  add_custom_command(OUTPUT ${out}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BCSP_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${BCSP_SCDOC} -DGZIP=${BCSP_GZIP}
      -DIN=${PROJECT_SOURCE_DIR}/man/${page}.${section}.scd -DOUT=${out}
      -P ${PROJECT_SOURCE_DIR}/man/make_man.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.${section}.scd
      ${PROJECT_SOURCE_DIR}/man/make_man.cmake VERBATIM)
  add_custom_target(bcsp_man_${page} ALL DEPENDS ${out}.gz)
  install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    COMPONENT ${component})
endfunction()

bcsp_man(libbcsp 3 bcsp)
set(BCSP_MAN_LINKS "")
file(MAKE_DIRECTORY ${BCSP_MAN_DIR})
foreach(fn IN LISTS BCSP_API_FUNCTIONS)
  file(CREATE_LINK libbcsp.3.gz ${BCSP_MAN_DIR}/${fn}.3.gz SYMBOLIC)
  list(APPEND BCSP_MAN_LINKS ${BCSP_MAN_DIR}/${fn}.3.gz)
endforeach()
install(FILES ${BCSP_MAN_LINKS} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT bcsp)

if(TARGET bcsp_cli)
  bcsp_man(bcsp 1 tools)
  # The install rules of both components need their pages, whatever target was built.
  add_dependencies(bcsp_cli bcsp_man_bcsp bcsp_man_libbcsp)
endif()
