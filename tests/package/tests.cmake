# The Linux package: made from the demo application, installed with dpkg,
# run by a throwaway user, upgraded and purged. Needs root (as the CI runs).
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND AND TARGET kestavion-server)
  add_test(NAME linux_package
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/deb_test.py ${PROJECT_SOURCE_DIR}
                   $<TARGET_FILE_DIR:kestavion-server>)
  # It installs into the system: nothing else may use dpkg meanwhile.
  set_tests_properties(linux_package PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900 RUN_SERIAL FALSE
                                                RESOURCE_LOCK dpkg LABELS package)
endif()
