# The whole program with its windows, on demo Install roots. Built with the
# webview only; each case runs with an X server and a session bus of its own.
get_target_property(_kv_desktop_webview kv_webview TYPE)
if(_kv_desktop_webview STREQUAL "STATIC_LIBRARY")
  add_executable(desktop_tests ${CMAKE_CURRENT_LIST_DIR}/desktop_program_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/desktop_pages_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/failed_start_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/printing_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/desktop_support.cpp
    ${PROJECT_SOURCE_DIR}/tests/e2e/demo_root.cpp)
  target_include_directories(desktop_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
  target_link_libraries(desktop_tests PRIVATE kv_test_support kv_desktop GTest::gtest_main)
  add_dependencies(desktop_tests kestavion-server kvpk-pack kv_test_child)
  target_compile_definitions(desktop_tests PRIVATE
    KV_SERVER_BINARY="$<TARGET_FILE:kestavion-server>"
    KV_PACKER="$<TARGET_FILE:kvpk-pack>"
    KV_XWIN="${CMAKE_CURRENT_LIST_DIR}/xwin.py"
    KV_PRIVATE_CUPS="${CMAKE_CURRENT_LIST_DIR}/private_cups.sh")
  set_target_properties(desktop_tests PROPERTIES
    CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/platform/run_with_display.sh)
  gtest_discover_tests(desktop_tests
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77
               ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()
