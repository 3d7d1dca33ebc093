# The history store and its listing against real SQLite files, each test in a
# fresh folder of its own.
orvane_test(history_test history_store_test.cpp history_crash_test.cpp history_listing_test.cpp)
target_link_libraries(history_test PRIVATE orvane_history CLI11::CLI11)

# Ranges of one data id thinned for the page's chart, through the time index.
orvane_test(history_thin_test history_thin_test.cpp)
target_link_libraries(history_thin_test PRIVATE orvane_history)
