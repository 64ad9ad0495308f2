# Install rules: the shared library (component "runtime"), its header, a pkg-config file and
# a CMake package (component "bcsp", the development files), so that a host project can use
# either
#   find_package(bcsp) + target_link_libraries(... bcsp::bcsp)
# or
#   pkg-config --cflags --libs bcsp
# `cmake --install --prefix DIR` works for any DIR: the CMake package finds the prefix from
# where it is installed, and the .pc file is written with DIR when it is installed.
include(CMakePackageConfigHelpers)

set(BCSP_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/bcsp)
set(BCSP_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The include directory travels with the target (its INSTALL_INTERFACE, src/CMakeLists.txt).
# A shared library is not executable (Debian policy 8.1).
install(TARGETS bcsp EXPORT bcspTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT bcsp
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${PROJECT_SOURCE_DIR}/include/bcsp/bcsp.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/bcsp COMPONENT bcsp)

# CMake package: bcsp::bcsp, an imported shared library carrying its include directory.
install(EXPORT bcspTargets NAMESPACE bcsp:: DESTINATION ${BCSP_INSTALL_CMAKEDIR}
  COMPONENT bcsp)
file(WRITE ${PROJECT_BINARY_DIR}/bcspConfig.cmake.in [=[
@PACKAGE_INIT@
include("${CMAKE_CURRENT_LIST_DIR}/bcspTargets.cmake")
check_required_components(bcsp)
]=])
configure_package_config_file(${PROJECT_BINARY_DIR}/bcspConfig.cmake.in
  ${PROJECT_BINARY_DIR}/bcspConfig.cmake INSTALL_DESTINATION ${BCSP_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/bcspConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/bcspConfig.cmake ${PROJECT_BINARY_DIR}/bcspConfigVersion.cmake
  DESTINATION ${BCSP_INSTALL_CMAKEDIR} COMPONENT bcsp)

# pkg-config: written at install time with the prefix installed to, as absolute paths, so that
# pkg-config sees its own system directories (/usr/include, /usr/lib) and leaves them out of
# the flags. `cmake --install --prefix DIR` writes DIR; the Debian package /usr.
function(bcsp_pc_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
bcsp_pc_path(BCSP_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
bcsp_pc_path(BCSP_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
set(BCSP_PC_PREFIX "%BCSP_PC_PREFIX%")  # filled in by the install step below
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/bcsp.pc.in CONTENT [=[
prefix=@BCSP_PC_PREFIX@
exec_prefix=${prefix}
libdir=@BCSP_PC_LIBDIR@
includedir=@BCSP_PC_INCLUDEDIR@

Name: bcsp
Description: @PROJECT_DESCRIPTION@
Version: @PROJECT_VERSION@
Cflags: -I${includedir}
Libs: -L${libdir} -lbcsp
Libs.private: -pthread
]=] @ONLY)
install(CODE "
  file(READ [[${PROJECT_BINARY_DIR}/bcsp.pc.in]] bcsp_pc)
  string(REPLACE %BCSP_PC_PREFIX% \"\${CMAKE_INSTALL_PREFIX}\" bcsp_pc \"\${bcsp_pc}\")
  file(WRITE [[${PROJECT_BINARY_DIR}/pkgconfig/bcsp.pc]] \"\${bcsp_pc}\")
  if(IS_ABSOLUTE [[${BCSP_INSTALL_PKGCONFIGDIR}]])
    set(bcsp_pc_dir [[${BCSP_INSTALL_PKGCONFIGDIR}]])
  else()
    set(bcsp_pc_dir \"\${CMAKE_INSTALL_PREFIX}/${BCSP_INSTALL_PKGCONFIGDIR}\")
  endif()
  file(INSTALL DESTINATION \"\${bcsp_pc_dir}\" TYPE FILE
    FILES [[${PROJECT_BINARY_DIR}/pkgconfig/bcsp.pc]])
" COMPONENT bcsp)

# The licence and the guide, for a plain `cmake --install` (the Debian packages carry the
# licence as their copyright file instead, packaging.cmake).
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)
