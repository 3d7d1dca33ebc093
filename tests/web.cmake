# /metrics as the monitoring server's rules read it, driven directly.
orvane_test(desk_metrics_test desk_metrics_test.cpp)
target_link_libraries(desk_metrics_test PRIVATE orvane_desk_web)

# The dashboard end to end: Python scripts under Debian's python3 (Selenium
# driving headless Chromium, Prometheus and promtool) against the built
# orvane-host. Not test executables: the memcheck run leaves them out.
foreach(suite browser api events_stall prometheus)
  add_test(NAME web_${suite} COMMAND /usr/bin/python3 -B ${CMAKE_CURRENT_SOURCE_DIR}/web/${suite}_test.py)
  set_tests_properties(web_${suite} PROPERTIES ENVIRONMENT "ORVANE_HOST=$<TARGET_FILE:orvane-host>" TIMEOUT 180)
endforeach()
