# The Windows build's whole-program test: kestavion-server.exe under Wine on
# an Install root whose MariaDB and PHP programs are small Windows doubles.
if(NOT WIN32)
  return()
endif()
add_executable(kv_tool_double ${CMAKE_CURRENT_LIST_DIR}/tool_double.cpp)
target_compile_definitions(kv_tool_double PRIVATE UNICODE _UNICODE)
target_link_libraries(kv_tool_double PRIVATE ws2_32 shell32)

add_executable(windows_program_tests ${CMAKE_CURRENT_LIST_DIR}/program_test.cpp)
target_link_libraries(windows_program_tests PRIVATE kv_test_support GTest::gtest_main)
target_compile_definitions(windows_program_tests PRIVATE _WIN32_WINNT=0x0A00 UNICODE _UNICODE NOMINMAX
  KV_SERVER_EXE="$<TARGET_FILE:kestavion-server>"
  KV_TOOL_DOUBLE="$<TARGET_FILE:kv_tool_double>"
  KV_FAKE_BROWSER="$<TARGET_FILE:kv_fake_browser>")
add_dependencies(windows_program_tests kestavion-server kv_tool_double kv_fake_browser)
add_test(NAME windows_program_tests COMMAND windows_program_tests)
set_tests_properties(windows_program_tests PROPERTIES TIMEOUT 600)

# The helper of the ownership tests (platform/ownership_test.cpp), which
# tests/platform/tests.cmake registers in the POSIX build.
add_executable(kv_owner_helper ${PROJECT_SOURCE_DIR}/tests/platform/owner_helper.cpp)
target_link_libraries(kv_owner_helper PRIVATE kv_platform)
add_dependencies(platform_tests kv_owner_helper)
target_compile_definitions(platform_tests PRIVATE KV_OWNER_HELPER="$<TARGET_FILE:kv_owner_helper>")
# The browser backend's first frame (platform/win32/first_frame_win32_test.cpp).
target_link_libraries(platform_tests PRIVATE kv_webview_browser)

include(${PROJECT_SOURCE_DIR}/tests/platform/browser_backend_tests.cmake)

# The shop's setup (scripts/package windows, NSIS) installed, upgraded and
# uninstalled in the Wine prefix, the doubles standing in for PHP and MariaDB.
find_program(KV_PYTHON3 python3)
if(KV_PYTHON3)
  add_test(NAME windows_setup
           COMMAND ${KV_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/setup_test.py ${PROJECT_SOURCE_DIR}
                   $<TARGET_FILE_DIR:kestavion> $<TARGET_FILE:kv_tool_double>)
  set_tests_properties(windows_setup PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
endif()
