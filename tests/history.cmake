# The history store and its listing against real SQLite files, each test in a
# fresh folder of its own.
orvane_test(history_test history_store_test.cpp history_crash_test.cpp history_listing_test.cpp)
target_link_libraries(history_test PRIVATE orvane_history CLI11::CLI11)
