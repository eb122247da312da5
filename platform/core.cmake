target_sources(halvorn_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/wide_string.cpp
  ${CMAKE_CURRENT_LIST_DIR}/last_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tick_count.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win_app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_store.cpp)
