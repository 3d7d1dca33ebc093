# The desk host end to end: the real plug-in, the libmodbus master and the
# simulated unit over a pseudo-terminal pair (and once over loopback TCP).
orvane_test(desk_test desk_poll_test.cpp desk_cli_test.cpp desk_history_test.cpp desk_json_test.cpp
  desk_view_test.cpp desk_config_test.cpp desk_profile_test.cpp desk_first_hour_test.cpp)
target_link_libraries(desk_test PRIVATE orvane_desk kelvra_sim orvane_history SQLite::SQLite3)
target_compile_definitions(desk_test PRIVATE
  ORVANE_HOST_PATH="$<TARGET_FILE:orvane-host>"
  HOSTSIM_LIBRARY_PATH="$<TARGET_FILE:hostsim>")
add_dependencies(desk_test orvane-host)

# The JSON view's heap traffic, counted by replacing the global operator new:
# an executable of its own, as no other suite may link the counter.
orvane_test(desk_alloc_test desk_alloc_test.cpp ${PROJECT_SOURCE_DIR}/bench/heap_counter.cpp)
target_link_libraries(desk_alloc_test PRIVATE orvane_desk)

# The desk tools' command table against the plug-in's writes.
orvane_test(command_table_test command_table_test.cpp)
target_link_libraries(command_table_test PRIVATE orvane_desk)

# The unit's description against the plug-in's wire and the desk's views.
orvane_test(unit_description_test unit_description_test.cpp)
target_link_libraries(unit_description_test PRIVATE orvane_desk_web)

# orvane-host scan against kelvra-sim on a pty and over TCP, and against
# pymodbus's serial server (Debian's, under the system Python) on a socat pty
# pair.
find_program(SOCAT_PATH socat REQUIRED)
orvane_test(desk_scan_test desk_scan_test.cpp)
target_link_libraries(desk_scan_test PRIVATE ${JSONCPP_LIBRARY})
target_include_directories(desk_scan_test SYSTEM PRIVATE ${JSONCPP_INCLUDE_DIR})
target_compile_definitions(desk_scan_test PRIVATE
  ORVANE_HOST_PATH="$<TARGET_FILE:orvane-host>"
  KELVRA_SIM_PATH="$<TARGET_FILE:kelvra-sim>"
  SOCAT_PATH="${SOCAT_PATH}"
  PYMODBUS_UNIT="${CMAKE_CURRENT_SOURCE_DIR}/scan/pymodbus_unit.py")
add_dependencies(desk_scan_test orvane-host kelvra-sim)

# The overview of many units on a real terminal: tmux runs the built
# orvane-host in a pane of its own, and the test reads the pane.
find_program(ORVANE_TMUX tmux REQUIRED)
add_test(NAME terminal_overview COMMAND /usr/bin/python3 -B ${CMAKE_CURRENT_SOURCE_DIR}/terminal_overview_test.py)
set_tests_properties(terminal_overview PROPERTIES ENVIRONMENT "ORVANE_HOST=$<TARGET_FILE:orvane-host>" TIMEOUT 120)
