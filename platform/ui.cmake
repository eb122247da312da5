target_sources(halvorn_platform_ui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/html_dialog_p.h
  ${CMAKE_CURRENT_LIST_DIR}/html_dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/html_dialog_browser.cpp)
# The script that every frame of the dialog's browser runs first.
qt_add_resources(halvorn_platform_ui "page_bridge" PREFIX "/halvorn"
  FILES ${CMAKE_CURRENT_LIST_DIR}/page_bridge.js BASE ${CMAKE_CURRENT_LIST_DIR})
find_package(PkgConfig REQUIRED)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
target_link_libraries(halvorn_platform_ui PRIVATE PkgConfig::XCB Qt6::Network)
