# Suites of the simulated unit (sim/): its pure parts, the unit on a
# pseudo-terminal and TCP against a real libmodbus master, and the kelvra-sim
# tool as a child process.
if(TARGET kelvra_sim)
  foreach(suite sim_config_test sim_line_test sim_tool_test)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${suite}.cpp)
      add_executable(${suite} ${suite}.cpp)
      target_link_libraries(${suite} PRIVATE kelvra_sim GTest::gtest GTest::gtest_main)
      target_compile_definitions(${suite} PRIVATE
        KELVRA_SIM_SCENARIOS="${PROJECT_SOURCE_DIR}/sim/scenarios"
        KELVRA_SIM_PATH="$<TARGET_FILE:kelvra-sim>")
      add_dependencies(${suite} kelvra-sim)
      gtest_discover_tests(${suite} DISCOVERY_MODE PRE_TEST)
    endif()
  endforeach()
endif()
