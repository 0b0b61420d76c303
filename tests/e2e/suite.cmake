# End-to-end tests: the real executable in a real window, under an Xvfb that each test starts itself,
# driven through WebKitWebDriver. Label `e2e`.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_e2e_dir "${CMAKE_CURRENT_LIST_DIR}")
set(_e2e_artifacts "${CMAKE_BINARY_DIR}/tests/artifacts")
# Whether this build has online update, as update_runtime must report it.
string(STRIP "${TOLVAREN_UPDATER_PUBKEY}" _e2e_key)
if(_e2e_key STREQUAL "")
  set(_e2e_update_configured 0)
else()
  set(_e2e_update_configured 1)
endif()
foreach(_case IN ITEMS
        test_window_page_bridge_policy_and_kept_identity
        test_closing_the_window_ends_the_process_with_exit_code_zero
        test_start_up_failures_end_the_process_with_their_text)
  add_test(NAME e2e.WindowTest.${_case}
           COMMAND ${Python3_EXECUTABLE} ${_e2e_dir}/test_window.py $<TARGET_FILE:tolvaren-client> ${_e2e_artifacts}
                   WindowTest.${_case})
  set_tests_properties(e2e.WindowTest.${_case} PROPERTIES LABELS e2e TIMEOUT 180
                       ENVIRONMENT "TOLVAREN_TEST_UPDATE_CONFIGURED=${_e2e_update_configured}")
endforeach()

# The asset tests compare what the executable serves with the page's build output.
if(TARGET unit_shell AND TARGET tolvaren_assets)
  target_link_libraries(unit_shell PRIVATE tolvaren_assets)
endif()
