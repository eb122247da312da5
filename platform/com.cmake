target_sources(halvorn_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cmd_target.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ole_control_site.cpp)
