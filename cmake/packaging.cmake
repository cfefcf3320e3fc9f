# What a machine gets from `cmake --install`, and so from the Debian packages
# (scripts/package.sh, whose debian/ folder is cmake/debian/ and splits this
# install into decoyd, libqmt0 and libqmt-dev): decoyd and its module, libqmt
# with its SONAME, the host headers with the log catalog and a pkg-config
# file, an example host, the systemd unit, the man pages, the documentation,
# the default rules and the logrotate snippet. Linux only.
set(DECOYD_DOC_SUBDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/decoyd)
set(DECOYD_DOC_DIR ${CMAKE_INSTALL_PREFIX}/${DECOYD_DOC_SUBDIR})
set(DECOYD_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/decoyd)
set(DECOYD_RULES_FILE ${DECOYD_CONFIG_DIR}/decoy-rules.json)
set(DECOYD_ALERT_FILE ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/decoyd/alerts.json)
set(DECOYD_FULL_MODULE_DIR ${CMAKE_INSTALL_PREFIX}/${DECOYD_MODULE_SUBDIR})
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

# Man pages are installed compressed, as Debian has them.
set(DECOYD_MAN_PAGES decoyd.8 decoy-rules.5)
set(DECOYD_COMPRESSED_MAN_PAGES)
foreach(page ${DECOYD_MAN_PAGES})
  set(compressed ${CMAKE_BINARY_DIR}/packaging/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND gzip -n -9 -c ${PROJECT_SOURCE_DIR}/doc/${page} > ${compressed}
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/${page}
    VERBATIM)
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  list(APPEND DECOYD_COMPRESSED_MAN_PAGES ${compressed})
endforeach()
add_custom_target(decoyd_man_pages ALL DEPENDS ${DECOYD_COMPRESSED_MAN_PAGES})

# The module finds libqmt in the loader's own folders when installed in a
# system library folder, else in the library folder above its own.
if("${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  set_target_properties(qmt_decoy PROPERTIES INSTALL_RPATH "")
else()
  set_target_properties(qmt_decoy PROPERTIES INSTALL_RPATH "$ORIGIN/..")
endif()

# Hosts render the module's diagnostics with the log catalog: its header and
# the static library that holds it (built from this very tree, so it names
# the ids of the installed module).
set_target_properties(decoy_log_catalog PROPERTIES OUTPUT_NAME qmt_log_catalog)
install(TARGETS decoy_log_catalog ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/tools/logcatalog/include/korvane/log_catalog.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvane)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qmt DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/qmt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES ${CMAKE_BINARY_DIR}/packaging/decoyd.service DESTINATION ${DECOYD_UNIT_DIR})
install(FILES README.md LICENSE doc/decoyd.md doc/rules.md doc/events.md doc/store-format.md
  DESTINATION ${DECOYD_DOC_SUBDIR})
install(FILES examples/decoy-rules.json examples/decoy-rules-windows.json examples/decoyd.logrotate
  examples/qmt-host.cpp DESTINATION ${DECOYD_DOC_SUBDIR}/examples)
# The rules name the key identifier that every decoy's name carries: only
# root and decoyd may read them.
install(FILES examples/decoy-rules.json DESTINATION ${DECOYD_CONFIG_DIR}
  PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES examples/decoyd.logrotate DESTINATION ${DECOYD_LOGROTATE_DIR} RENAME decoyd)
