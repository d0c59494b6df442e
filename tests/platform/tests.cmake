# The webview facility's tests, one program per backend from the same cases,
# each run with an X server and a session bus of its own (run_with_display.sh,
# which exits 77 to skip when Xvfb is missing).
get_target_property(_kv_webview_type kv_webview TYPE)
if(_kv_webview_type STREQUAL "STATIC_LIBRARY")
  add_executable(gtk_webview_tests ${CMAKE_CURRENT_LIST_DIR}/webview_test.cpp)
  target_link_libraries(gtk_webview_tests PRIVATE kv_webview GTest::gtest)
  target_compile_definitions(gtk_webview_tests PRIVATE KV_XWIN="${PROJECT_SOURCE_DIR}/tests/desktop/xwin.py")
  set_target_properties(gtk_webview_tests PROPERTIES
    CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/run_with_display.sh)
  gtest_discover_tests(gtk_webview_tests
    TEST_PREFIX "gtk."
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77
               ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()

add_executable(browser_webview_tests ${CMAKE_CURRENT_LIST_DIR}/webview_test.cpp)
target_link_libraries(browser_webview_tests PRIVATE kv_webview_browser GTest::gtest)
target_compile_definitions(browser_webview_tests PRIVATE KV_WEBVIEW_BROWSER=1
  KV_XWIN="${PROJECT_SOURCE_DIR}/tests/desktop/xwin.py")
set_target_properties(browser_webview_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/run_with_display.sh)
# No GTK here: leaks are looked for as everywhere else (ASan build).
gtest_discover_tests(browser_webview_tests
  TEST_PREFIX "browser."
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)

include(${CMAKE_CURRENT_LIST_DIR}/browser_backend_tests.cmake)

# A program that launches a child or takes the instance lock and then waits
# to be killed (the ownership tests kill it).
add_executable(kv_owner_helper ${CMAKE_CURRENT_LIST_DIR}/owner_helper.cpp)
target_link_libraries(kv_owner_helper PRIVATE kv_platform)
add_dependencies(platform_tests kv_owner_helper)
target_compile_definitions(platform_tests PRIVATE KV_OWNER_HELPER="$<TARGET_FILE:kv_owner_helper>")
