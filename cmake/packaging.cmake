# Debian packages through CPack (`cpack -G DEB` in the build tree, or the package target):
#   libbcsp0      the shared library                         (component runtime)
#   libbcsp-dev   header, .so link, pkg-config, CMake package, libbcsp(3) and its
#                 per-function names                         (component bcsp)
#   bcsp-tools    the bcsp program and bcsp(1)               (component tools)
# Each carries /usr/share/doc/<package>/copyright and changelog.gz, as Debian requires.
set(BCSP_DEB_PACKAGES runtime libbcsp0 bcsp libbcsp-dev tools bcsp-tools)
set(BCSP_DEB_DOC ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${BCSP_DEB_DOC}/changelog @ONLY)
find_program(BCSP_GZIP gzip)
if(BCSP_GZIP)
  execute_process(COMMAND ${BCSP_GZIP} -9nf ${BCSP_DEB_DOC}/changelog)
endif()
while(BCSP_DEB_PACKAGES)
  list(POP_FRONT BCSP_DEB_PACKAGES component package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${BCSP_DEB_DOC}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component}
    EXCLUDE_FROM_ALL)
endwhile()

# The kernel bridge as a service: a systemd unit template and a udev rule, as examples.
if(TARGET bcsp_cli)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/bcsp-bridge@.service
    ${PROJECT_SOURCE_DIR}/packaging/udev/70-bcsp.rules
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/bcsp-tools/examples COMPONENT tools)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libbcsp)
set(CPACK_PACKAGE_VENDOR "the libbcsp developers")
set(CPACK_PACKAGE_CONTACT "the libbcsp developers <libbcsp-devel@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime bcsp tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libbcsp0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The ldconfig trigger Debian asks of a shared library package (CPack's own postinst and
# postrm also call ldconfig, which lintian only warns about).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "BCSP UART transport for Bluetooth host stacks
libbcsp carries HCI commands, events, ACL and SCO data between a Bluetooth host
stack and a BlueCore-class controller over BCSP (BlueCore Serial Protocol):
SLIP framing, reliable channels with retransmission and the SYNC/CONF link
handshake, behind a plain C interface.")

set(CPACK_DEBIAN_BCSP_PACKAGE_NAME libbcsp-dev)
set(CPACK_DEBIAN_BCSP_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_BCSP_DEPENDS runtime)
set(CPACK_DEBIAN_BCSP_DESCRIPTION "BCSP UART transport for Bluetooth host stacks (development files)
libbcsp carries HCI traffic between a Bluetooth host stack and a BlueCore-class
controller over BCSP. This package holds the C header, the pkg-config file,
the CMake package and the libbcsp(3) manual page.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME bcsp-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "BCSP transport tools: HCI, BCCMD, H4 bridges, controller emulator
The bcsp program drives a BlueCore-class Bluetooth controller over BCSP on a
serial port through libbcsp: it sends HCI commands with a decoded, btmon-like
output and a trace of every BCSP frame (bcsp hci), talks BCCMD to the chip
for versions, the persistent store, resets and the baud rate (bcsp bccmd),
serves the controller to other host stacks as an H4 stream on a
pseudo-terminal or socket, or to the kernel through vhci (bcsp bridge), runs
a controller emulator for testing without hardware (bcsp emulate), shows
and edits the transport's registry configuration (bcsp config), and runs a
timed demonstration against the emulator (bcsp demo).")
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)

configure_file(${PROJECT_SOURCE_DIR}/packaging/cpack_project.cmake.in
  ${BCSP_DEB_DOC}/cpack_project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${BCSP_DEB_DOC}/cpack_project.cmake)

include(CPack)
