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
# The port of the client's built-in service origin: this build folder's own (TOLVAREN_DEV_SERVICE_PORT),
# so that the window tests of two folders run at once. The stand-in service is started there.
set(_e2e_port "")
if(TOLVAREN_SERVICE_BASE_URL MATCHES "^https://localhost:([0-9]+)/?$")
  set(_e2e_port "${CMAKE_MATCH_1}")
endif()
# One CTest case per test method: ctest -j runs them side by side, each on an X server of its own.
function(_e2e_case script class case)
  add_test(NAME e2e.${class}.${case}
           COMMAND ${Python3_EXECUTABLE} ${_e2e_dir}/${script} $<TARGET_FILE:tolvaren-client> ${_e2e_artifacts}
                   ${ARGN} ${class}.${case})
  set(environment "TOLVAREN_TEST_UPDATE_CONFIGURED=${_e2e_update_configured}" "TOLVAREN_TEST_SERVICE_PORT=${_e2e_port}")
  set_tests_properties(e2e.${class}.${case} PROPERTIES LABELS e2e TIMEOUT 180 ENVIRONMENT "${environment}")
endfunction()
# The cases that meet the stand-in service on the built-in port, or need nothing to answer there,
# take turns on it within this folder; before them one check says so when another program holds it.
function(_e2e_on_service_port test)
  set_tests_properties(${test} PROPERTIES RESOURCE_LOCK stand_in_service_port FIXTURES_REQUIRED e2e_service_port)
endfunction()
if(_e2e_port)
  add_test(NAME e2e.service_port_free COMMAND ${Python3_EXECUTABLE} ${_e2e_dir}/check_service_port.py ${_e2e_port})
  set_tests_properties(e2e.service_port_free PROPERTIES LABELS e2e TIMEOUT 30 FIXTURES_SETUP e2e_service_port)
endif()

foreach(_case IN ITEMS
        test_window_page_bridge_policy_and_kept_identity
        test_only_the_page_is_answered_and_the_view_never_leaves_it
        test_closing_the_window_ends_the_process_with_exit_code_zero
        test_start_up_failures_end_the_process_with_their_text)
  _e2e_case(test_window.py WindowTest ${_case})
endforeach()
# Its client has a remembered Key and must find no service on the built-in port to sign in at.
_e2e_on_service_port(e2e.WindowTest.test_only_the_page_is_answered_and_the_view_never_leaves_it)

# The flows talk to the stand-in service on the development build's built-in origin, so only one runs
# at a time; a build with other settings has no service to meet.
if(_e2e_port AND TOLVAREN_UPDATE_HOST STREQUAL "localhost:${_e2e_port}"
   AND TOLVAREN_EXTRA_ROOT_CA STREQUAL "${TOLVAREN_DEV_CA_DIR}/ca.pem")
foreach(_case IN ITEMS
        test_remembered_sign_in_survives_a_restart_and_sign_out_forgets_it
        test_paste_submit_follow_progress_and_copy_failed_links
        test_withdraw_a_queued_job_and_download_a_package
        test_a_quick_click_on_withdraw_opens_the_dialog
        test_hostile_input_html_message_and_a_ten_thousand_line_paste)
  _e2e_case(test_flows.py FlowTest ${_case} ${TOLVAREN_DEV_CA_DIR})
  _e2e_on_service_port(e2e.FlowTest.${_case})
  set_property(TEST e2e.FlowTest.${_case} APPEND PROPERTY ENVIRONMENT
               "TOLVAREN_TEST_ITEM_PAGE_HOST=${TOLVAREN_ITEM_PAGE_HOST}")
endforeach()
# The demo that scripts/run starts: a job submitted in the window runs to its end and its package
# downloads, from the progress view and from the history; the demo's queued job is withdrawn.
set(_e2e_demo test_submit_follow_and_download_a_job_of_the_demo_account_and_withdraw_its_queued_job)
_e2e_case(test_demo.py DemoTest ${_e2e_demo} ${TOLVAREN_DEV_CA_DIR})
_e2e_on_service_port(e2e.DemoTest.${_e2e_demo})
# Closing the window while the service keeps the core busy: twelve starts under full CPU load.
set(_e2e_closing test_closing_by_the_window_manager_while_events_and_replies_are_in_flight)
_e2e_case(test_window.py WindowTest ${_e2e_closing})
# It keeps every processor busy on purpose: nothing else runs beside it.
_e2e_on_service_port(e2e.WindowTest.${_e2e_closing})
set_tests_properties(e2e.WindowTest.${_e2e_closing} PROPERTIES RUN_SERIAL TRUE TIMEOUT 900)
set_property(TEST e2e.WindowTest.${_e2e_closing} APPEND PROPERTY ENVIRONMENT
             "TOLVAREN_TEST_CERT_DIR=${TOLVAREN_DEV_CA_DIR}")
# Updating through the window: the stand-in service signs its releases with this build folder's
# development key; a build given another key skips them.
if(_e2e_update_configured)
foreach(_case IN ITEMS
        test_silent_check_offers_later_keeps_it_and_the_delta_installation_hands_over_to_the_installer
        test_a_tampered_release_is_refused_with_its_text_and_nothing_is_started)
  _e2e_case(test_update.py UpdateTest ${_case} ${TOLVAREN_DEV_CA_DIR} ${TOLVAREN_DEV_UPDATER_KEY_DIR})
  _e2e_on_service_port(e2e.UpdateTest.${_case})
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

# The window tests' X server keeps taking connections when its last client has left.
add_test(NAME e2e.x_server COMMAND /usr/bin/python3 ${_e2e_dir}/test_x_server.py)
set_tests_properties(e2e.x_server PROPERTIES LABELS e2e TIMEOUT 60)

# The check scripts/run makes before it starts the client: a Secret Service with an unlocked default
# collection on the session bus, asked of private buses, real keyrings and peers that never answer.
add_test(NAME e2e.secret_service_check COMMAND /usr/bin/python3 ${_e2e_dir}/test_secret_service_check.py)
set_tests_properties(e2e.secret_service_check PROPERTIES LABELS e2e TIMEOUT 300)
