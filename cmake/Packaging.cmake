# Installation in the usual places, and a Debian package through CPack.
include(GNUInstallDirs)

install(TARGETS quarrin-halvorn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

foreach(size 16 32 48 256)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/128-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME quarrin-halvorn.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/resources/desktop/quarrin-halvorn.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

configure_file(${PROJECT_SOURCE_DIR}/resources/desktop/quarrin-halvorn.1.in
               ${CMAKE_CURRENT_BINARY_DIR}/quarrin-halvorn.1 @ONLY)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/quarrin-halvorn.1.gz
  COMMAND gzip -9nc ${CMAKE_CURRENT_BINARY_DIR}/quarrin-halvorn.1 > ${CMAKE_CURRENT_BINARY_DIR}/quarrin-halvorn.1.gz
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/quarrin-halvorn.1)
add_custom_target(manpage ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/quarrin-halvorn.1.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quarrin-halvorn.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarrin-halvorn)
set(CPACK_PACKAGE_VENDOR "Quarrin Software")
set(CPACK_PACKAGE_CONTACT "Quarrin Software <support@quarrin.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "campaign page viewer of the Quarrin update product")
set(CPACK_PACKAGE_DESCRIPTION "Shows one campaign page of the Quarrin update product in a small
window with an embedded browser, opens the links it offers in the default web browser and
reports to the update web service what became of the campaign.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Used at run time, so dpkg-shlibdeps cannot see them: the opener and the CA store.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "hicolor-icon-theme")
set(CPACK_STRIP_FILES ON)
include(CPack)
