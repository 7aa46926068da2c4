# The Debian package (CPack's DEB generator, `tools/package.sh`): binaries
# under /usr, the configuration in /etc/orvet (made by postinst), state and
# PKI in /var/lib/orvet, systemd units, the PAM file and the help.
#
# The server's real binary lives in /usr/lib/orvet beside its help file (the
# help is looked for beside the executable); /etc/orvet/orvet-opcserver is a
# link to it, and postinst registers that link, so that Orvet.cfg, which lies
# in the folder of the registered executable, is /etc/orvet/Orvet.cfg.
include(GNUInstallDirs)

set(ORVET_LIBEXEC lib/orvet)
set(ORVET_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/orvet-opcserver)
install(TARGETS orvet-opcserver RUNTIME DESTINATION ${ORVET_LIBEXEC})
install(TARGETS orvet-config RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/res/help/Orvet.html DESTINATION ${ORVET_LIBEXEC})
install(CODE "
  file(MAKE_DIRECTORY \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
  file(CREATE_LINK ../${ORVET_LIBEXEC}/orvet-opcserver
       \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orvet-opcserver SYMBOLIC)
  file(MAKE_DIRECTORY \$ENV{DESTDIR}/etc/orvet)
  file(CREATE_LINK \${CMAKE_INSTALL_PREFIX}/${ORVET_LIBEXEC}/orvet-opcserver
       \$ENV{DESTDIR}/etc/orvet/orvet-opcserver SYMBOLIC)")
install(FILES ${CMAKE_SOURCE_DIR}/packaging/systemd/orvet-opcserver.service
              ${CMAKE_SOURCE_DIR}/packaging/systemd/orvet-opcserver.socket
        DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/pam/orvet-opcserver DESTINATION /etc/pam.d)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${ORVET_DOCDIR})

# Debian wants the changelog compressed, with no time stamp in the gzip header
# (changelog.gz: a native package, its version without a Debian revision).
set(ORVET_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${ORVET_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/debian/changelog > ${ORVET_CHANGELOG_GZ}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
add_custom_target(orvet-changelog ALL DEPENDS ${ORVET_CHANGELOG_GZ})
install(FILES ${ORVET_CHANGELOG_GZ} DESTINATION ${ORVET_DOCDIR})

# The Firebird ODBC driver, registered with odbcinst by postinst when present.
# Its folder is where Debian keeps unixODBC drivers, lib/<arch>/odbc; with the
# prefix /usr the library folder already names the architecture.
if(CMAKE_INSTALL_LIBDIR MATCHES "/${CMAKE_LIBRARY_ARCHITECTURE}$")
  set(ORVET_ODBC_DRIVER_DIR ${CMAKE_INSTALL_LIBDIR}/odbc)
else()
  set(ORVET_ODBC_DRIVER_DIR ${CMAKE_INSTALL_LIBDIR}/${CMAKE_LIBRARY_ARCHITECTURE}/odbc)
endif()
if(TARGET orvet-firebird-odbc)
  install(TARGETS orvet-firebird-odbc LIBRARY DESTINATION ${ORVET_ODBC_DRIVER_DIR})
  set(ORVET_ODBC_DRIVER_PATH ${CMAKE_INSTALL_PREFIX}/${ORVET_ODBC_DRIVER_DIR}/liborvet-firebird-odbc.so)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/firebird-odbc.ini.in ${CMAKE_BINARY_DIR}/packaging/firebird-odbc.ini
                 @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/firebird-odbc.ini DESTINATION ${CMAKE_INSTALL_DATADIR}/orvet)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvet-opcserver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "SPC Varn <orvet@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OPC server for the Orvet telemetry archives")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Publishes the measurements of telemetry databases reached through ODBC\n\
as OPC DA and OPC HDA items, served to OPC UA clients and started by\n\
systemd socket activation. orvet-config edits the list of databases without\n\
a display; the configuration window runs with /Cfg.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54~), odbcinst, util-linux (>= 2.32)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libsqliteodbc | odbc-postgresql")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm
  ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
