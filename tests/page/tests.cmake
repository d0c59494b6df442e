# Splash page tests: the real page in headless Chromium, driven by Node with
# playwright-core, fed with the scripts the supervisor really builds.
add_executable(kv_stage_script ${CMAKE_CURRENT_LIST_DIR}/stage_script.cpp)
target_link_libraries(kv_stage_script PRIVATE kv_shell)

find_program(KV_NODE NAMES node nodejs)
if(KV_NODE)
  add_test(NAME splash_page
           COMMAND ${KV_NODE} ${CMAKE_CURRENT_LIST_DIR}/splash.test.mjs
                   ${PROJECT_SOURCE_DIR}/assets/splash/splash.html $<TARGET_FILE:kv_stage_script>)
  # 77: Chromium or playwright-core is not installed.
  set_tests_properties(splash_page PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()
