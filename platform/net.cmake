target_sources(halvorn_platform_net PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/internet_session.cpp)
