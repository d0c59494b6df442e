# The bundle writer is exercised by the application-server tests.
if(TARGET appserver_tests AND TARGET kvpk-pack)
  target_compile_definitions(appserver_tests PRIVATE KV_KVPK_PACK="$<TARGET_FILE:kvpk-pack>")
  add_dependencies(appserver_tests kvpk-pack)
endif()
