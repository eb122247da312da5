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

# Manual pages and changelogs are kept compressed, reproducibly (no name, no time).
function(halvorn_install_gzipped source destination)
  get_filename_component(name ${source} NAME)
  set(gz ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${gz} COMMAND gzip -9nc ${source} > ${gz} DEPENDS ${source})
  add_custom_target(gzip-${name} ALL DEPENDS ${gz})
  install(FILES ${gz} DESTINATION ${destination})
endfunction()

configure_file(${PROJECT_SOURCE_DIR}/resources/desktop/quarrin-halvorn.1.in
               ${CMAKE_CURRENT_BINARY_DIR}/quarrin-halvorn.1 @ONLY)
halvorn_install_gzipped(${CMAKE_CURRENT_BINARY_DIR}/quarrin-halvorn.1 ${CMAKE_INSTALL_MANDIR}/man1)

# The package's copyright and changelog, where Debian looks for them.
set(halvorn_changelog ${PROJECT_SOURCE_DIR}/resources/package/changelog)
file(STRINGS ${halvorn_changelog} halvorn_changelog_top LIMIT_COUNT 1)
string(FIND "${halvorn_changelog_top}" "${PROJECT_NAME} (${PROJECT_VERSION}) " halvorn_changelog_at)
if(NOT halvorn_changelog_at EQUAL 0)
  message(FATAL_ERROR "${halvorn_changelog}: the newest entry must be for version ${PROJECT_VERSION}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${halvorn_changelog})
set(halvorn_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})
halvorn_install_gzipped(${halvorn_changelog} ${halvorn_doc_dir})
install(FILES ${PROJECT_SOURCE_DIR}/resources/package/copyright DESTINATION ${halvorn_doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarrin-halvorn)
set(CPACK_PACKAGE_VENDOR "Quarrin Software")
set(CPACK_PACKAGE_CONTACT "Quarrin Software <support@quarrin.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "campaign page viewer of the Quarrin update product")
set(CPACK_PACKAGE_DESCRIPTION "Shows one campaign page of the Quarrin update product in a small window
with an embedded browser, opens the links it offers in the default web
browser and reports to the update web service what became of the campaign.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Used at run time, so dpkg-shlibdeps cannot see them: the opener and the CA store.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, ca-certificates")
# Qt's platform plugin for Wayland sessions; without it the program runs through XWayland.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "hicolor-icon-theme, qt6-wayland")
set(CPACK_STRIP_FILES ON)
include(CPack)
