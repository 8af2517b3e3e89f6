# dovra.exe (and the test program's hooks in dovra-test.exe) end to end on the stand-in's engine
# (webview2_engine/, window_engine_test.cpp): each run of the test executable gets the engine
# (with_engine.sh, which skips it when node or Chromium is missing) and a private Xvfb
# (with_display.sh).
if(TARGET dovra)
  add_executable(webview2_engine_test window_engine_test.cpp)
  target_link_libraries(webview2_engine_test PRIVATE dovra_standin_client dovra_test_piped_program
    dovra_test_server GTest::gtest_main GTest::gtest)
  target_compile_definitions(webview2_engine_test PRIVATE
    DOVRA_WV2_STANDIN_FOLDER="${DOVRA_WV2_STANDIN_FOLDER}"
    DOVRA_PROGRAM="$<TARGET_FILE:dovra>" DOVRA_TEST_PROGRAM="$<TARGET_FILE:dovra-test>")
  set_target_properties(webview2_engine_test PROPERTIES CROSSCOMPILING_EMULATOR
    "bash;${CMAKE_CURRENT_LIST_DIR}/webview2_engine/with_engine.sh;bash;${CMAKE_SOURCE_DIR}/tests/packaging/windows/with_display.sh;${CMAKE_CROSSCOMPILING_EMULATOR}")
  add_dependencies(webview2_engine_test dovra dovra-test dovra_webview2_standin)
  gtest_discover_tests(webview2_engine_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180)
endif()
