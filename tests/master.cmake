# The host's line (master/ and the desk host's loop around it): the real
# plug-in and libmodbus against the simulated unit on a pseudo-terminal pair
# or loopback TCP, and against libmodbus's own server side where a unit must
# answer what the simulator never does; orvane-host as a child process where
# the line must outlive a host.
orvane_test(master_test master_line_test.cpp desk_listener_test.cpp)
target_link_libraries(master_test PRIVATE orvane_desk kelvra_sim PkgConfig::MODBUS)
target_compile_definitions(master_test PRIVATE ORVANE_HOST_PATH="$<TARGET_FILE:orvane-host>")
add_dependencies(master_test orvane-host)

# The address parser behind every option that takes HOST:PORT or [ADDR:]PORT.
orvane_test(address_test address_test.cpp)
target_link_libraries(address_test PRIVATE kelvra_record)

# The one time format every desk tool reads and writes.
orvane_test(iso_time_test iso_time_test.cpp)
target_link_libraries(iso_time_test PRIVATE kelvra_record)

# The one reader of data-id text.
orvane_test(data_id_test data_id_test.cpp)
target_link_libraries(data_id_test PRIVATE kelvra_record)
