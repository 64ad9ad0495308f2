# Install rules: the shared library (component "runtime"), its header, a pkg-config file and
# a CMake package (component "bcsp", the development files), so that a host project can use
# either
#   find_package(bcsp) + target_link_libraries(... bcsp::bcsp)
# or
#   pkg-config --cflags --libs bcsp
# The files are relocatable: both the package and the .pc file find the prefix from where
# they are installed, so `cmake --install --prefix DIR` works for any DIR.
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

# pkg-config: the prefix is found relative to the .pc file itself.
function(bcsp_relative_to_prefix out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
# An absolute libdir pins the .pc file, and the prefix with it, to CMAKE_INSTALL_PREFIX.
if(IS_ABSOLUTE "${BCSP_INSTALL_PKGCONFIGDIR}")
  set(BCSP_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH BCSP_PC_TO_PREFIX /root/${BCSP_INSTALL_PKGCONFIGDIR} /root)
  string(REGEX REPLACE "/$" "" BCSP_PC_TO_PREFIX "${BCSP_PC_TO_PREFIX}")
  set(BCSP_PC_PREFIX "\${pcfiledir}/${BCSP_PC_TO_PREFIX}")
endif()
bcsp_relative_to_prefix(BCSP_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
bcsp_relative_to_prefix(BCSP_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/bcsp.pc CONTENT [=[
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
install(FILES ${PROJECT_BINARY_DIR}/bcsp.pc DESTINATION ${BCSP_INSTALL_PKGCONFIGDIR}
  COMPONENT bcsp)

# The licence and the guide, for a plain `cmake --install` (the Debian packages carry the
# licence as their copyright file instead, packaging.cmake).
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)
