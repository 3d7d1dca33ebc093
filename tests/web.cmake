# /metrics as the monitoring server's rules read it, driven directly.
orvane_test(desk_metrics_test desk_metrics_test.cpp)
target_link_libraries(desk_metrics_test PRIVATE orvane_desk_web)

# The dashboard end to end: Python scripts under Debian's python3 (Selenium
# driving headless Chromium, Prometheus and promtool) against the built
# orvane-host. Not test executables: the memcheck run leaves them out.
foreach(suite browser overview api events_stall prometheus metrics_profile line_loss alerting attack history_queries coding)
  add_test(NAME web_${suite} COMMAND /usr/bin/python3 -B ${CMAKE_CURRENT_SOURCE_DIR}/web/${suite}_test.py)
  set_tests_properties(web_${suite} PROPERTIES
    ENVIRONMENT "ORVANE_HOST=$<TARGET_FILE:orvane-host>;KELVRA_SIM=$<TARGET_FILE:kelvra-sim>" TIMEOUT 180)
endforeach()
# The alerting test at a full line's shape, a test of its own: it waits on
# the documented Alertmanager's timers, beside web_alerting rather than
# after it.
add_test(NAME web_alerting_full_line
  COMMAND /usr/bin/python3 -B ${CMAKE_CURRENT_SOURCE_DIR}/web/alerting_full_line_test.py)
set_tests_properties(web_alerting_full_line PROPERTIES
  ENVIRONMENT "ORVANE_HOST=$<TARGET_FILE:orvane-host>;KELVRA_SIM=$<TARGET_FILE:kelvra-sim>" TIMEOUT 180)

# The alerting rules a site loads as they are: valid, and each alert firing
# (and keeping quiet) as its test file says.
find_program(ORVANE_PROMTOOL promtool REQUIRED)
add_test(NAME alerting_rules_check
  COMMAND ${ORVANE_PROMTOOL} check rules ${PROJECT_SOURCE_DIR}/desk/alerting/orvane-rules.yml)
add_test(NAME alerting_rules_test
  COMMAND ${ORVANE_PROMTOOL} test rules orvane-rules.test.yml
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/desk/alerting)

# The rule that drops an event stream, fed with made-up kernel reports: the
# kernels that report less than the one the tests run on.
orvane_test(stall_watch_test web/stall_watch_test.cpp)
target_link_libraries(stall_watch_test PRIVATE orvane_desk_web)

# The dashboard's answers in the text they have always had, and the events
# in theirs, from the one JSON writer.
orvane_test(json_writer_test web/json_writer_test.cpp)
target_link_libraries(json_writer_test PRIVATE orvane_desk_web)
