// Counts the process's C++ heap traffic. heap_counter.cpp replaces every form
// of the global operator new and delete (plain, array, nothrow, aligned,
// sized), so it belongs in a measuring executable only, never in a library
// that another program links.
#pragma once

#include <cstdint>

namespace orvane_bench {

struct HeapTally {
    std::uint64_t allocations = 0;      // calls of any operator new
    std::uint64_t releases = 0;         // calls of any operator delete with a non-null pointer
    std::uint64_t requested_bytes = 0;  // what the callers of operator new asked for
    std::int64_t live_bytes = 0;        // heap held: usable size of blocks allocated minus released
};

// The counts since the program started.
HeapTally HeapNow();

// What happened between two readings.
HeapTally operator-(const HeapTally& later, const HeapTally& earlier);

}  // namespace orvane_bench
