# The demo application and the demo Install root builder, end to end with a
# throw-away MariaDB and PHP's built-in server on loopback ports.
add_test(NAME demo_app
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check_demo_app.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(demo_app PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS demo)
