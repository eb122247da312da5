# Tests that run inside the private test world (see README.md beside this file):
#   include(${PROJECT_SOURCE_DIR}/tests/world/world.cmake)
#   halvorn_add_world_test(NAME http.client COMMAND $<TARGET_FILE:http_client_test> [PROXY] [UNPRIVILEGED]
#                          [TIMEOUT s] [COST s] [SLOTS n] [LABELS l...] [ENVIRONMENT VAR=value...]
#                          [HOSTS name...])
# COST: about its seconds on a quiet machine, for a long test, so that CTest starts it first.
# SLOTS: how many of ctest -j's slots it takes (PROCESSORS): 2 for one that runs the browser,
# 1 (the default) for one that does not, or that spends its run waiting out a limit.
# HOSTS: more names for the world's hosts file and certificate (run-in-world --host).
# UNPRIVILEGED: the command runs as the world's unprivileged user (run-in-world --unprivileged),
# as users run the program: with the browser's sandbox.
# C++ tests link halvorn_test_world for world_client.h.
include_guard(GLOBAL)

add_library(halvorn_test_world INTERFACE)
target_include_directories(halvorn_test_world INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(halvorn_test_world INTERFACE CURL::libcurl)

function(halvorn_add_world_test)
  cmake_parse_arguments(ARG "PROXY;UNPRIVILEGED" "NAME;TIMEOUT;COST;SLOTS" "COMMAND;LABELS;ENVIRONMENT;HOSTS" ${ARGN})
  set(options --web-host ${HALVORN_WEB_HOST} --service-host ${HALVORN_SERVICE_HOST}
              --trusted-host ${HALVORN_TRUSTED_HOST})
  foreach(host IN LISTS ARG_HOSTS)
    list(APPEND options --host ${host})
  endforeach()
  if(ARG_PROXY)
    list(APPEND options --proxy)
  endif()
  if(ARG_UNPRIVILEGED)
    list(APPEND options --unprivileged)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${ARG_NAME} COMMAND ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/run-in-world ${options} -- ${ARG_COMMAND})
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS "world;${ARG_LABELS}" SKIP_RETURN_CODE 77
    TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;${ARG_ENVIRONMENT}")
  if(ARG_COST)
    set_tests_properties(${ARG_NAME} PROPERTIES COST ${ARG_COST})
  endif()
  if(ARG_SLOTS)
    set_tests_properties(${ARG_NAME} PROPERTIES PROCESSORS ${ARG_SLOTS})
  endif()
endfunction()
