# The Debian packages as a user gets them: built with CPack from this build tree, unpacked
# into a scratch root (dpkg -x), and the program run from there, where it must find the
# library of the scratch root through its relative RUNPATH. Its manual pages, pkg-config file
# and description are checked as a user meets them; lintian, when installed, must report no
# error.
#   BUILD_DIR, WORK_DIR, VERSION, SOURCE_DIR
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

# Every exported function has its manual page name, a link to libbcsp(3) in the same package.
file(STRINGS ${SOURCE_DIR}/include/bcsp/bcsp.h api REGEX "^BCSP_(EXT_)?API ")
foreach(line IN LISTS api)
  string(REGEX MATCH "([A-Za-z0-9_]+)\\(" fn "${line}")
  set(link ${root}/usr/share/man/man3/${CMAKE_MATCH_1}.3.gz)
  if(NOT IS_SYMLINK ${link})
    message(FATAL_ERROR "the packages lack /usr/share/man/man3/${CMAKE_MATCH_1}.3.gz")
  endif()
  file(READ_SYMLINK ${link} target)
  if(NOT target STREQUAL "libbcsp.3.gz")
    message(FATAL_ERROR "${link} points to ${target}, not libbcsp.3.gz")
  endif()
endforeach()

# pkg-config on the .pc file as installed: absolute system paths, which it leaves out of the
# flags (a path like /usr/lib/pkgconfig/../../include it cannot recognise and would pass on).
file(GLOB_RECURSE pc ${root}/*/bcsp.pc)
get_filename_component(pc_dir "${pc}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})
foreach(query "--variable=prefix=/usr" "--variable=includedir=/usr/include" "--cflags="
        "--libs=-lbcsp")
  string(REGEX MATCH "^(--[a-z]+(=[a-z]+)?)=(.*)$" _ "${query}")
  set(flag ${CMAKE_MATCH_1})
  set(want "${CMAKE_MATCH_3}")
  run_checked("pkg-config ${flag} bcsp" pkg-config ${flag} bcsp)
  string(STRIP "${run_out}" got)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "pkg-config ${flag} bcsp from the package gives '${got}', not '${want}'")
  endif()
endforeach()

# The tools package says what the program does: every subcommand but version by name.
file(GLOB tools_deb ${WORK_DIR}/out/bcsp-tools_${VERSION}_*.deb)
run_checked("dpkg-deb -f" dpkg-deb -f ${tools_deb} Description)
set(description "${run_out}")
run_checked("bcsp --help" ${root}/usr/bin/bcsp --help)
string(REGEX REPLACE ".*\nSubcommands:\n" "" subs "${run_out}")
string(REGEX MATCHALL "\n  [a-z]+ " subs "\n${subs}")
foreach(sub IN LISTS subs)
  string(STRIP "${sub}" sub)
  if(NOT sub STREQUAL "version" AND NOT description MATCHES "bcsp ${sub}[) ,.]")
    message(FATAL_ERROR "the bcsp-tools description does not name bcsp ${sub}:\n${description}")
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
