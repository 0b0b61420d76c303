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
# One CTest case per test method: ctest -j runs them side by side, each on an X server of its own.
function(_e2e_case script class case)
  add_test(NAME e2e.${class}.${case}
           COMMAND ${Python3_EXECUTABLE} ${_e2e_dir}/${script} $<TARGET_FILE:tolvaren-client> ${_e2e_artifacts}
                   ${ARGN} ${class}.${case})
  set_tests_properties(e2e.${class}.${case} PROPERTIES LABELS e2e TIMEOUT 180
                       ENVIRONMENT "TOLVAREN_TEST_UPDATE_CONFIGURED=${_e2e_update_configured}")
endfunction()

foreach(_case IN ITEMS
        test_window_page_bridge_policy_and_kept_identity
        test_only_the_page_is_answered_and_the_view_never_leaves_it
        test_closing_the_window_ends_the_process_with_exit_code_zero
        test_start_up_failures_end_the_process_with_their_text)
  _e2e_case(test_window.py WindowTest ${_case})
endforeach()
# Its client has a remembered Key and must find no service on the built-in port to sign in at.
set_tests_properties(e2e.WindowTest.test_only_the_page_is_answered_and_the_view_never_leaves_it
                     PROPERTIES RESOURCE_LOCK stand_in_service_port_47443)

# The flows talk to the stand-in service on the development build's built-in origin, so only one runs
# at a time; a build with other settings has no service to meet.
if(TOLVAREN_SERVICE_BASE_URL STREQUAL "https://localhost:47443"
   AND TOLVAREN_EXTRA_ROOT_CA STREQUAL "${TOLVAREN_DEV_CA_DIR}/ca.pem")
foreach(_case IN ITEMS
        test_remembered_sign_in_survives_a_restart_and_sign_out_forgets_it
        test_paste_submit_follow_progress_and_copy_failed_links
        test_withdraw_a_queued_job_and_download_a_package
        test_a_quick_click_on_withdraw_opens_the_dialog
        test_hostile_input_html_message_and_a_ten_thousand_line_paste)
  _e2e_case(test_flows.py FlowTest ${_case} ${TOLVAREN_DEV_CA_DIR})
  set_tests_properties(e2e.FlowTest.${_case} PROPERTIES RESOURCE_LOCK stand_in_service_port_47443)
  set_property(TEST e2e.FlowTest.${_case} APPEND PROPERTY ENVIRONMENT
               "TOLVAREN_TEST_ITEM_PAGE_HOST=${TOLVAREN_ITEM_PAGE_HOST}")
endforeach()
# Closing the window while the service keeps the core busy: twelve starts under full CPU load.
set(_e2e_closing test_closing_by_the_window_manager_while_events_and_replies_are_in_flight)
_e2e_case(test_window.py WindowTest ${_e2e_closing})
# It keeps every processor busy on purpose: nothing else runs beside it.
set_tests_properties(e2e.WindowTest.${_e2e_closing} PROPERTIES RESOURCE_LOCK stand_in_service_port_47443 RUN_SERIAL TRUE
                     TIMEOUT 900)
set_property(TEST e2e.WindowTest.${_e2e_closing} APPEND PROPERTY ENVIRONMENT
             "TOLVAREN_TEST_CERT_DIR=${TOLVAREN_DEV_CA_DIR}")
# Updating through the window: the stand-in service signs its releases with this build folder's
# development key; a build given another key skips them.
if(_e2e_update_configured)
foreach(_case IN ITEMS
        test_silent_check_offers_later_keeps_it_and_the_delta_installation_hands_over_to_the_installer
        test_a_tampered_release_is_refused_with_its_text_and_nothing_is_started)
  _e2e_case(test_update.py UpdateTest ${_case} ${TOLVAREN_DEV_CA_DIR} ${TOLVAREN_DEV_UPDATER_KEY_DIR})
  set_tests_properties(e2e.UpdateTest.${_case} PROPERTIES RESOURCE_LOCK stand_in_service_port_47443)
  set_property(TEST e2e.UpdateTest.${_case} APPEND PROPERTY ENVIRONMENT "TOLVAREN_TEST_UPDATER_PUBKEY=${_e2e_key}")
endforeach()
endif()
endif()

# The asset tests compare what the executable serves with the page's build output.
if(TARGET unit_shell AND TARGET tolvaren_assets)
  target_link_libraries(unit_shell PRIVATE tolvaren_assets)
endif()

# The comparison of window pictures before and after a change of the page (needs Debian's Pillow).
add_test(NAME e2e.compare_screenshots COMMAND /usr/bin/python3 ${_e2e_dir}/test_compare_screenshots.py)
set_tests_properties(e2e.compare_screenshots PROPERTIES LABELS e2e TIMEOUT 60)
