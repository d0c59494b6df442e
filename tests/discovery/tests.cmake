# The helper that plays the server and its peer inside the network namespaces
# created by netns_broadcast_test.cpp.
add_executable(kv_discovery_netns_helper ${CMAKE_CURRENT_LIST_DIR}/netns_helper.cpp)
target_link_libraries(kv_discovery_netns_helper PRIVATE kv_discovery)
target_include_directories(kv_discovery_netns_helper PRIVATE ${CMAKE_CURRENT_LIST_DIR})
if(TARGET discovery_tests)
  add_dependencies(discovery_tests kv_discovery_netns_helper)
  target_compile_definitions(discovery_tests PRIVATE
    KV_DISCOVERY_NETNS_HELPER="$<TARGET_FILE:kv_discovery_netns_helper>")
endif()
