# Installation layout and the Debian package:
#   cmake --build <dir> --target package    ->  <dir>/ombrexa-daemon_<version>_<arch>.deb
# The binary goes to /usr/bin, the systemd unit to /lib/systemd/system, the
# daemon's options to /etc/default/ombrexa-daemon and the logrotate snippet to
# /etc/logrotate.d/ombrexa-daemon (both conffiles: an operator's edits survive
# upgrades). The maintainer scripts in packaging/debian manage the service only
# where systemd runs. Dependencies come from dpkg-shlibdeps.

install(TARGETS ombrexa-daemon RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ombrexa-daemon.service
        DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ombrexa-daemon.default
        DESTINATION /etc/default RENAME ombrexa-daemon)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ombrexa-daemon.logrotate
        DESTINATION /etc/logrotate.d RENAME ombrexa-daemon)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ombrexa-daemon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Ombrexa <support@ombrexa.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Ombrexa Profiler Daemon: collector for the Ombrexa PHP profiling extension")
set(CPACK_PACKAGE_DESCRIPTION "Aggregates the requests, traces and errors that the Ombrexa PHP \
extension reports over UDP and a local socket, and forwards them to the Ombrexa backend over HTTPS.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debug information stays in the build tree; the package carries a stripped binary.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
# Maintainer scripts 0755, conffiles 0644, whatever the checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
