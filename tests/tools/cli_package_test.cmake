# The Debian packages as a user gets them: built with CPack from this build tree, unpacked
# into a scratch root (dpkg -x), and the program run from there, where it must find the
# library of the scratch root through its relative RUNPATH. lintian, when installed, must
# report no error.
#   BUILD_DIR, WORK_DIR, VERSION
function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
run_checked("cpack" cpack --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/out)
set(root ${WORK_DIR}/root)
set(debs "")
foreach(package libbcsp0 libbcsp-dev bcsp-tools)
  file(GLOB deb ${WORK_DIR}/out/${package}_${VERSION}_*.deb)
  if(NOT deb)
    message(FATAL_ERROR "no ${package} package among: ${run_out}")
  endif()
  list(APPEND debs ${deb})
  run_checked("dpkg -x ${package}" dpkg-deb -x ${deb} ${root})
  foreach(doc copyright changelog.gz)
    if(NOT EXISTS ${root}/usr/share/doc/${package}/${doc})
      message(FATAL_ERROR "${package} lacks /usr/share/doc/${package}/${doc}")
    endif()
  endforeach()
endforeach()

foreach(file usr/share/man/man1/bcsp.1.gz usr/share/man/man3/libbcsp.3.gz
        usr/include/bcsp/bcsp.h)
  if(NOT EXISTS ${root}/${file})
    message(FATAL_ERROR "the packages lack /${file}")
  endif()
endforeach()

# Only the scratch root's library may serve: no build tree on the search path.
set(ENV{LD_LIBRARY_PATH} "")
run_checked("bcsp --version from the scratch root" ${root}/usr/bin/bcsp --version)
if(NOT run_out STREQUAL "bcsp ${VERSION}, libbcsp ${VERSION}\n")
  message(FATAL_ERROR "bcsp --version printed: ${run_out}")
endif()
run_checked("ldd" ldd ${root}/usr/bin/bcsp)
string(REGEX MATCH "libbcsp\\.so\\.0 => ([^ ]+)" found "${run_out}")
file(REAL_PATH ${root} real_root)
if(NOT CMAKE_MATCH_1 MATCHES "^${real_root}/" AND NOT CMAKE_MATCH_1 MATCHES "^${root}/")
  message(FATAL_ERROR "the scratch root's bcsp loads libbcsp from elsewhere: ${run_out}")
endif()

find_program(LINTIAN lintian)
if(LINTIAN)
  execute_process(COMMAND ${LINTIAN} --tag-display-limit 0 ${debs}
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "lintian:\n${out}")
  if(out MATCHES "(^|\n)E: ")
    message(FATAL_ERROR "lintian reports errors:\n${out}")
  endif()
else()
  message(STATUS "lintian not installed: not run")
endif()
