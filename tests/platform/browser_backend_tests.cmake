# The browser backend's own parts: protocol, transport (against a fake
# browser on real pipes, started as the backend starts a browser), the
# single-instance guard, look-up and page rules. No display needed; the
# Windows build runs the same cases under Wine.
add_executable(kv_fake_browser ${CMAKE_CURRENT_LIST_DIR}/fake_browser.cpp)
target_link_libraries(kv_fake_browser PRIVATE nlohmann_json::nlohmann_json)
add_executable(browser_backend_tests ${CMAKE_CURRENT_LIST_DIR}/browser_backend_test.cpp)
target_link_libraries(browser_backend_tests PRIVATE kv_webview_browser GTest::gtest_main)
target_compile_definitions(browser_backend_tests PRIVATE KV_FAKE_BROWSER="$<TARGET_FILE:kv_fake_browser>")
add_dependencies(browser_backend_tests kv_fake_browser)
if(WIN32)
  target_compile_definitions(browser_backend_tests PRIVATE _WIN32_WINNT=0x0A00 UNICODE _UNICODE NOMINMAX)
  target_link_libraries(browser_backend_tests PRIVATE advapi32)
  add_test(NAME browser_backend_tests COMMAND browser_backend_tests)
  set_tests_properties(browser_backend_tests PROPERTIES TIMEOUT 600)
else()
  gtest_discover_tests(browser_backend_tests TEST_PREFIX "browser." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endif()

# The first frame on a real X server (POSIX: Xlib, cairo and pango loaded by
# name), looked at from another X client.
if(NOT WIN32)
  add_executable(first_frame_tests ${CMAKE_CURRENT_LIST_DIR}/browser_first_frame_test.cpp)
  target_link_libraries(first_frame_tests PRIVATE kv_webview_browser GTest::gtest_main)
  target_compile_definitions(first_frame_tests PRIVATE KV_XWIN="${PROJECT_SOURCE_DIR}/tests/desktop/xwin.py")
  set_target_properties(first_frame_tests PROPERTIES
    CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/run_with_display.sh)
  gtest_discover_tests(first_frame_tests TEST_PREFIX "browser." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
