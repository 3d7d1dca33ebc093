// The --json view and the plain lines of a cycle write without the heap once
// their buffers have grown: the host writes one line per unit and cycle for months, on a gateway
// whose allocator fragments. Exact counts of this process's operator new
// calls (the counter replaces the global operator new in this executable).
#include <cstdio>

#include <gtest/gtest.h>

#include "bench/heap_counter.h"
#include "desk/view.h"
#include "record/profile.h"

namespace {

using orvane_bench::HeapNow;
using orvane_bench::HeapTally;

// Valgrind's memcheck puts its own operator new in place of this one's, and
// then nothing is counted.
bool CounterIsInPlace()
{
    const HeapTally before = HeapNow();
    void* volatile block = ::operator new(16);
    ::operator delete(block);
    return (HeapNow() - before).allocations == 1;
}

// The heap taken by 200 steady cycles of one unit in `view`, after the
// longest record and three others; the unit read through `profile` (none:
// raw registers only).
HeapTally SteadyCycles(desk::View& view, const kelvra::Profile* profile)
{
    desk::UnitCycle u;
    u.profile = profile;
    u.slave = 1;
    u.data_id = 258;
    u.reported.fill(-1);
    u.have_published = true;
    // Each record differs (its registers, inputs, reports and time), so a
    // line that grows or a number that takes another path would show.
    auto cycle = [&](std::uint64_t n) {
        for (std::size_t i = 0; i < u.published.size(); ++i)
            u.published[i] = static_cast<unsigned char>((i * 31 + n * 7) & 0xff);
        // The listener's decode, once per cycle, is counted with the view.
        u.record = kelvra::Decode(u.published.data(), u.published.size());
        for (std::size_t i = 0; i < u.reported.size(); ++i) u.reported[i] = static_cast<signed char>((i + n) % 3) - 1;
        desk::CycleFacts f;
        f.cycle = n;
        f.cycle_ms = 0.3 + static_cast<double>(n % 97) * 1.7;
        f.wire_floor_ms = n % 2 ? 186.771 : 0;
        view.Record(u, f);
    };
    // The longest line first, as a long run meets it sooner or later: all
    // registers at five digits, every alarm reported on.
    u.published.fill(0xff);
    u.record = kelvra::Decode(u.published.data(), u.published.size());
    u.reported.fill(1);
    desk::CycleFacts longest;
    longest.cycle = ~0ull;
    longest.cycle_ms = 99999.999;
    longest.wire_floor_ms = 99999.999;
    view.Record(u, longest);
    for (std::uint64_t n = 1; n <= 3; ++n) cycle(n);

    const HeapTally before = HeapNow();
    for (std::uint64_t n = 4; n < 204; ++n) cycle(n);
    return HeapNow() - before;
}

// The heap traffic of the --json view's steady cycles.
HeapTally SteadyJsonCycles(const kelvra::Profile* profile)
{
    std::FILE* sink = std::fopen("/dev/null", "w");
    EXPECT_NE(nullptr, sink);
    desk::View view(sink, desk::ViewMode::Json);
    const HeapTally t = SteadyCycles(view, profile);
    std::fclose(sink);
    return t;
}

TEST(DeskAlloc, JsonViewOfASteadyCycleAllocatesNothing)
{
    if (!CounterIsInPlace()) GTEST_SKIP() << "operator new is replaced by the tool running this test";
    const HeapTally t = SteadyJsonCycles(nullptr);
    EXPECT_EQ(0u, t.allocations);
    EXPECT_EQ(0u, t.releases);
}

// The plain lines go to a pipe on every cycle too: named values, the raw
// lines and the alarm points, each changing.
TEST(DeskAlloc, PlainViewOfASteadyCycleAllocatesNothing)
{
    if (!CounterIsInPlace()) GTEST_SKIP() << "operator new is replaced by the tool running this test";
    const kelvra::Profile profile = kelvra::ParseProfile(R"({"values": [
        {"name": "return_air_temperature", "register": 1, "type": "int16", "scale": 0.1, "unit": "celsius"},
        {"name": "humidity", "register": 2, "scale": 0.01, "unit": "percent"},
        {"name": "run", "register": 8}, {"name": "high_temperature", "input": 60}]})",
                                                         "test profile");
    std::FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_NE(nullptr, sink);
    desk::TextOptions raw;
    raw.raw = true;
    desk::View view(sink, desk::ViewMode::Plain, raw);
    const HeapTally t = SteadyCycles(view, &profile);
    std::fclose(sink);
    EXPECT_EQ(0u, t.allocations);
    EXPECT_EQ(0u, t.releases);
}

TEST(DeskAlloc, JsonViewWithNamedValuesAllocatesNothing)
{
    if (!CounterIsInPlace()) GTEST_SKIP() << "operator new is replaced by the tool running this test";
    // Names longer than a short string's buffer, every type, a scale with
    // decimals and one without, and a state.
    const kelvra::Profile profile = kelvra::ParseProfile(R"({"values": [
        {"name": "return_air_temperature", "register": 1, "type": "int16", "scale": 0.1, "unit": "celsius"},
        {"name": "condensing_pressure_in_pascals", "register": 50, "scale": 0.01, "unit": "pascals"},
        {"name": "run", "register": 8},
        {"name": "high_temperature_alarm_input", "input": 60}]})",
                                                         "profile.json");
    const HeapTally t = SteadyJsonCycles(&profile);
    EXPECT_EQ(0u, t.allocations);
    EXPECT_EQ(0u, t.releases);
}

}  // namespace
