# Heap traffic of the driver's steady state. The executable replaces the
# global operator new with a counting one, so it links nothing else that
# does, and no other suite links the counter.
orvane_test(perf_alloc_test perf_alloc_test.cpp ${PROJECT_SOURCE_DIR}/bench/heap_counter.cpp)
target_include_directories(perf_alloc_test PRIVATE ${PROJECT_SOURCE_DIR})
