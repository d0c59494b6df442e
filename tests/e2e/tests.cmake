# The whole program on demo Install roots, with the real MariaDB and PHP.
add_executable(e2e_tests ${CMAKE_CURRENT_LIST_DIR}/demo_root.cpp
  ${CMAKE_CURRENT_LIST_DIR}/program_test.cpp ${CMAKE_CURRENT_LIST_DIR}/recovery_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ownership_test.cpp ${CMAKE_CURRENT_LIST_DIR}/backup_program_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ordinary_user_test.cpp ${CMAKE_CURRENT_LIST_DIR}/standby_program_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/two_networks.cpp)
target_link_libraries(e2e_tests PRIVATE kv_test_support kv_shell GTest::gtest_main)
add_dependencies(e2e_tests kestavion-server kvpk-pack kv_test_child)
target_compile_definitions(e2e_tests PRIVATE
  KV_SERVER_BINARY="$<TARGET_FILE:kestavion-server>"
  KV_PACKER="$<TARGET_FILE:kvpk-pack>")
gtest_discover_tests(e2e_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
