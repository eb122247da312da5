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

# One package per Debian release, told apart as Debian's backports are, by a version suffix
# (9.4.4~deb12, 9.4.4~deb13): each depends on its own release's Qt private ABI and libraries.
set(halvorn_os_id "")
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release halvorn_os_release REGEX "^(ID|VERSION_ID)=")
  foreach(line IN LISTS halvorn_os_release)
    if(line MATCHES "^VERSION_ID=\"?([0-9]+)")
      set(halvorn_os_version ${CMAKE_MATCH_1})
    elseif(line MATCHES "^ID=\"?([a-z]+)")
      set(halvorn_os_id ${CMAKE_MATCH_1})
    endif()
  endforeach()
endif()
if(halvorn_os_id STREQUAL "debian" AND halvorn_os_version)
  set(halvorn_release_default "deb${halvorn_os_version}")
else()
  set(halvorn_release_default "")
endif()
set(HALVORN_PACKAGE_RELEASE "${halvorn_release_default}" CACHE STRING
    "Release the .deb is built for, as its version suffix (deb12, deb13); empty for none")
set(halvorn_package_version ${PROJECT_VERSION})
if(HALVORN_PACKAGE_RELEASE)
  set(halvorn_package_version "${PROJECT_VERSION}~${HALVORN_PACKAGE_RELEASE}")
endif()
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
set(CPACK_DEBIAN_PACKAGE_VERSION ${halvorn_package_version})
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
