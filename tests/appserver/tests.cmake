# The bundle writer is exercised by the application-server tests.
if(TARGET appserver_tests AND TARGET kvpk-pack)
  target_compile_definitions(appserver_tests PRIVATE KV_KVPK_PACK="$<TARGET_FILE:kvpk-pack>")
  add_dependencies(appserver_tests kvpk-pack)
endif()

# Starts PHP through the launcher inside a network namespace (LAN exposure on).
add_executable(kv_php_launch_helper ${CMAKE_CURRENT_LIST_DIR}/php_launch_helper.cpp)
target_link_libraries(kv_php_launch_helper PRIVATE kv_appserver)
target_include_directories(kv_php_launch_helper PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
if(TARGET appserver_tests)
  add_dependencies(appserver_tests kv_php_launch_helper)
  target_compile_definitions(appserver_tests PRIVATE KV_PHP_LAUNCH_HELPER="$<TARGET_FILE:kv_php_launch_helper>")
endif()
