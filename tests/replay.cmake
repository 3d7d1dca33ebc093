# Replaying a recording: the history's reader of both forms, the replay's
# timeline driven directly, the replay served on a pseudo-terminal to a
# libmodbus master, and the round trip through orvane-host and kelvra-sim.
orvane_test(replay_test replay_reader_test.cpp replay_feed_test.cpp replay_host_test.cpp)
target_link_libraries(replay_test PRIVATE kelvra_sim orvane_history CLI11::CLI11 SQLite::SQLite3)
target_compile_definitions(replay_test PRIVATE
  ORVANE_HOST_PATH="$<TARGET_FILE:orvane-host>"
  KELVRA_SIM_PATH="$<TARGET_FILE:kelvra-sim>"
  ORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(replay_test orvane-host kelvra-sim)
