# What a machine gets from `cmake --install` and from the Debian package
# (`cmake --build <dir> --target package`, or scripts/package.sh): decoyd, the
# module, libqmt with its SONAME, the host headers with a pkg-config file, the
# systemd unit, the man page, the documentation, the default rules and the
# logrotate snippet. Linux only.
set(DECOYD_DOC_SUBDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/decoyd)
set(DECOYD_DOC_DIR ${CMAKE_INSTALL_PREFIX}/${DECOYD_DOC_SUBDIR})
set(DECOYD_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/decoyd)
set(DECOYD_RULES_FILE ${DECOYD_CONFIG_DIR}/decoy-rules.json)
set(DECOYD_ALERT_FILE ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/decoyd/alerts.json)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  # The package: units and logrotate snippets go where the system reads them.
  set(DECOYD_UNIT_DIR /lib/systemd/system)
  set(DECOYD_LOGROTATE_DIR /etc/logrotate.d)
else()
  set(DECOYD_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
  set(DECOYD_LOGROTATE_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d)
endif()

configure_file(${PROJECT_SOURCE_DIR}/examples/decoyd.service.in
  ${CMAKE_BINARY_DIR}/packaging/decoyd.service @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/qmt.pc.in ${CMAKE_BINARY_DIR}/packaging/qmt.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/prerm.in ${CMAKE_BINARY_DIR}/packaging/prerm
  @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)

# Man pages are installed compressed, as Debian has them.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/decoyd.8.gz
  COMMAND gzip -n -9 -c ${PROJECT_SOURCE_DIR}/doc/decoyd.8 > ${CMAKE_BINARY_DIR}/packaging/decoyd.8.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/decoyd.8
  VERBATIM)
add_custom_target(decoyd_man_page ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/decoyd.8.gz)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qmt DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/qmt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES ${CMAKE_BINARY_DIR}/packaging/decoyd.service DESTINATION ${DECOYD_UNIT_DIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/decoyd.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES README.md LICENSE doc/decoyd.md doc/rules.md doc/events.md doc/store-format.md
  DESTINATION ${DECOYD_DOC_SUBDIR})
install(FILES examples/decoy-rules.json examples/decoy-rules-windows.json examples/decoyd.logrotate
  DESTINATION ${DECOYD_DOC_SUBDIR}/examples)
install(FILES examples/decoy-rules.json DESTINATION ${DECOYD_CONFIG_DIR})
install(FILES examples/decoyd.logrotate DESTINATION ${DECOYD_LOGROTATE_DIR} RENAME decoyd)

# The Debian package. Its maintainer scripts make the data and log folders,
# and on removal stop the service and remove every decoy still registered.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME decoyd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "decoy project <decoy@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "decoy files that raise an alert when touched")
set(CPACK_PACKAGE_DESCRIPTION "decoyd plants bait files (decoys) in the users' folders with the decoy \
module, watches them with fanotify and writes one JSON alert line for every touch. The package \
also holds the module, the framework library and the headers a host engine needs to load the \
module itself.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/postinst
  ${CMAKE_BINARY_DIR}/packaging/prerm
  ${PROJECT_SOURCE_DIR}/cmake/debian/postrm
  ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles
  "${DECOYD_RULES_FILE}\n${DECOYD_LOGROTATE_DIR}/decoyd\n")
include(CPack)
